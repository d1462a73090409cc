// Download fragments in a per-download folder: "<id>.part" holds the bytes received so far,
// "<id>.json" its sidecar record, "<id>.rejected" a quarantine marker that keeps it from ever
// being resumed. Fresh fragments, the resume scan, the check of a resumed reply, quarantine,
// clean-up and the final move. Files go through the safe file layer. Touches the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error/app_error.hpp"
#include "core/platform/unique_fd.hpp"
#include "records/download.hpp"
#include "web/download/download_types.hpp"
#include "web/http/client.hpp"

namespace vlm::download {

inline constexpr std::string_view kResumeRejectedText = "续传验证失败，片段已保留";
inline constexpr std::uint64_t kMaxSidecarBytes = 4096;

// The sidecar record; its etag is the strong ETag with quotes, empty when the reply had none.
using PartialMeta = records::PartialMeta;

std::string partial_meta_json(const PartialMeta& meta);
// Strict: exactly the four keys (total may be missing), nothing else.
std::optional<PartialMeta> parse_partial_meta(std::string_view text);

struct Fragment {
  PartialMeta meta;
  std::filesystem::path path;  // <folder>/<id>.part
  platform::UniqueFd fd;       // read-write, positioned at the end
  std::uint64_t resume_offset = 0;
  bool resumable() const { return !meta.etag.empty(); }
};

Result<Fragment> create_fragment(const std::filesystem::path& downloads_dir, const std::filesystem::path& folder,
                                 const std::string& fingerprint, const std::optional<std::string>& etag,
                                 std::optional<std::uint64_t> planned_size);
// The unquarantined fragment of this fingerprint with the most bytes, opened at its end.
Result<std::optional<Fragment>> resume_scan(const std::filesystem::path& folder, const std::string& fingerprint,
                                            std::uint64_t max_bytes);
bool validate_resumed_reply(const Fragment& fragment, const DownloadTarget& target, const http::ResponseHead& reply);
Status write_rejection_marker(const std::filesystem::path& downloads_dir, const std::filesystem::path& folder,
                              const std::string& fragment_id, std::string_view reason);
// Removes an unfinished fragment (and its sidecar) only while the path still holds the file the
// handle has open. Never fails; problems are logged.
void discard_fragment(const std::filesystem::path& downloads_dir, const std::filesystem::path& folder, Fragment& fragment);
// Moves the verified fragment to `final_path` without replacing anything, then tidies the folder:
// its sidecar and every other unquarantined leftover fragment and sidecar go; quarantined files
// stay for review.
Status commit_download(const std::filesystem::path& folder, Fragment& fragment, const std::filesystem::path& final_path,
                       std::uint64_t verified_length);
// Writes the file system's buffers of the fragment to disk.
Status sync_fragment(const Fragment& fragment);

}  // namespace vlm::download
