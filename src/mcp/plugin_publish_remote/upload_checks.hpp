// What the maker platform reports, held against the publication: is the uploaded file ours and
// intact, did the safety scan clear it, and which one published work is the publication. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/maker_platform.hpp"
#include "records/publication.hpp"

namespace vlm::plugin_publish {

inline constexpr std::string_view kScanBlockedText = "Marrowick安全扫描阻止此适配包发布";
// A page this full may hide another work with the same file; it is never trusted.
inline constexpr std::size_t kUntrustedWorksPage = 20;

// The file's id is at least 1 (and `expected_file_id` when one is given), its name, content type
// and size are the package's, at most its size was uploaded, a non-empty SHA-256 is the
// archive's, and its status is "pending" or "uploading", or "ready" with the archive's SHA-256
// and every byte uploaded. Any other answer is the uncertain request error.
Status check_uploaded_file(const records::UploadStatus& status, const records::PublicPackage& package,
                           std::optional<std::int64_t> expected_file_id);

// Whether the upload is ready and cleared by the scan: first check_uploaded_file against the
// file's own id; not ready while the file is not "ready" or no safety report came; Denied
// "Marrowick安全扫描阻止此适配包发布" when the scan blocked it; a flagged verdict clears only by
// manual review; otherwise manual review, a clean verdict or a complete clean second scan clear
// it, and a skipped scan does not.
Result<bool> upload_cleared_for_publish(const records::UploadStatus& status, const records::PublicPackage& package);

// The id of the one published work that carries the file `file_id` as its only attachment with
// the package's status, title, summary, version, archive name and size, public and latest; none
// when the list is absent, holds 20 works or more, or no single work fits.
std::optional<std::int64_t> match_published_work(const std::optional<std::vector<records::OwnWork>>& works,
                                                 std::int64_t file_id, const records::PublicPackage& package);

}  // namespace vlm::plugin_publish
