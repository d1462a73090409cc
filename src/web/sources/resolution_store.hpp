// The in-memory store of resolved downloadable files. A resolve records the file (with its
// download address) under a fresh random id and hands out only the id; a download presents the
// id and takes the file out again. Entries live ten minutes, at most 256 are kept, and an entry
// recorded under an owner scope is found only by that same owner. Memory only; one mutex held
// for short work, never across a request or a file access.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "web/sources/file_hashes.hpp"

namespace vlm::sources {

inline constexpr std::chrono::seconds kResolutionLifetime{600};
inline constexpr std::size_t kMaxResolutions = 256;
inline constexpr std::size_t kMaxResolutionUrlBytes = 8192;
inline constexpr std::size_t kMaxResolutionHomepageBytes = 2048;
inline constexpr std::size_t kMaxResolutionFieldBytes = 512;
inline constexpr std::string_view kResolutionUnavailableText = "下载解析 ID 不可用，请从来源重新解析版本";
inline constexpr std::string_view kResolutionIdText = "下载只接受 resolve_mod 返回的 resolution_id";

// The one file a resolve yields, download address included.
struct ResolvedFile {
  std::optional<std::uint64_t> size;
  std::string source_id;
  std::string project_id;
  std::string version_id;
  std::string name;
  std::string version;
  std::string url;
  std::string filename;
  std::vector<std::string> warnings;
  FileHashes hashes;
  std::optional<std::string> homepage_url;

  bool operator==(const ResolvedFile&) const = default;
};

class DownloadResolutionStore {
 public:
  using Clock = std::chrono::steady_clock;

  // Checks the file name and the field sizes, purges expired entries, and when 256 remain evicts
  // one: the entry of this owner that expires first, or, for an owner holding none, the entry that
  // expires first overall. Then stores the file under a new id, which it returns.
  // Invalid "下载文件名必须是单个普通文件名" or "下载解析信息超过大小限制".
  Result<std::string> record(std::optional<std::string> owner, ResolvedFile file);
  // Removes and returns the entry with this id recorded by this owner (both absent is equal).
  // Denied "下载解析 ID 不可用，请从来源重新解析版本" for an unknown, expired or foreign id.
  Result<ResolvedFile> take(std::string_view id, const std::optional<std::string>& owner);
  // The same look-up without removing the entry.
  Result<ResolvedFile> peek(std::string_view id, const std::optional<std::string>& owner);

#ifdef VLM_TEST_BUILD
  // Tests move time instead of waiting ten minutes.
  void set_test_clock(std::function<Clock::time_point()> now);
#endif

 private:
  struct Entry {
    ResolvedFile file;
    std::optional<std::string> owner;
    Clock::time_point expires_at;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;
  Clock::time_point now() const;
  void purge_expired(Clock::time_point now);
  // Under the lock, with the store full: makes room for one entry of `owner`.
  void evict_one_for(const std::optional<std::string>& owner);
  // Under the lock: purges, then finds the entry of this id and owner.
  Result<Entries::iterator> find(std::string_view id, const std::optional<std::string>& owner);

  std::mutex mutex_;
  Entries entries_;
#ifdef VLM_TEST_BUILD
  std::function<Clock::time_point()> test_now_;
#endif
};

// A homepage address as the public view shows it: the source URL check passed, the query
// removed, the canonical text; absent when absent or when the check fails.
std::optional<std::string> normalize_homepage_url(const std::optional<std::string>& text);

// The id as `resolve_mod` hands it out: a UUID in its canonical lower-case hyphenated text, and
// nothing else naming the same UUID. Invalid "下载只接受 resolve_mod 返回的 resolution_id".
Result<std::string> parse_resolution_id(std::string_view text);

}  // namespace vlm::sources
