// The records of one download: what to fetch (target), where and under which limits (root),
// the progress reports and the verified result. Pure data.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/client.hpp"
#include "web/sources/file_hashes.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::download {

enum class DownloadMode : std::uint8_t { Source = 0, Web = 1, Receipt = 2 };

struct DownloadTarget {
  std::optional<std::uint64_t> expected_size;
  std::string url;
  std::string file_name;
  sources::FileHashes hashes;
  std::vector<std::string> notes;
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  DownloadMode mode = DownloadMode::Source;
  std::optional<sources::WebArchiveKind> archive_kind;
};

struct DownloadRoot {
  std::filesystem::path downloads_dir;  // the data root's "downloads" folder, canonical
  std::chrono::milliseconds retry_delay{500};
  // A body that brings fewer than `stall.min_bytes` within each window is a broken stream; one
  // stalled host must not hold the one download slot for half an hour.
  http::StallLimit stall{1024, std::chrono::seconds(60)};
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t max_attempts = 3;
  std::shared_ptr<std::timed_mutex> lock = std::make_shared<std::timed_mutex>();
};

enum class DownloadPhase : std::uint8_t { Connecting, Downloading, Retrying, Verifying, Completed, Cancelled, Failed };

std::string_view download_phase_text(DownloadPhase phase);

struct DownloadProgress {
  std::string id;
  DownloadPhase phase = DownloadPhase::Connecting;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::uint32_t attempt = 1;
};

// {"id","phase","downloaded","total","attempt"}, in this order.
std::string download_progress_json(const DownloadProgress& progress);

using ProgressSink = std::shared_ptr<std::function<void(const DownloadProgress&)>>;

void report_download_progress(const ProgressSink& sink, std::string_view id, std::uint32_t attempt, DownloadPhase phase,
                              std::uint64_t downloaded, std::optional<std::uint64_t> total);

struct DownloadArtifact {
  std::string id;
  std::filesystem::path path;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
  std::string sha512;
  bool integrity_verified = false;
  bool requires_review = true;
  bool auto_install_allowed = false;
  std::vector<std::string> warnings;
};

}  // namespace vlm::download
