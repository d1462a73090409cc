// Rules for addresses and file names that no mod source vouches for: direct web archive links,
// archive file names and their kinds, archive signatures, download file names, and the test that
// tells a public project page from a download link. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/url/url.hpp"

namespace vlm::sources {

inline constexpr std::string_view kDownloadFileNameText = "下载文件名必须是单个普通文件名";
inline constexpr std::size_t kMaxDownloadFileNameBytes = 180;
inline constexpr std::size_t kMaxWebUrlBytes = 8192;
inline constexpr std::size_t kMaxProjectPageBytes = 2048;
inline constexpr std::string_view kProjectPageText = "项目页必须是无凭据、查询参数或片段的公开 HTTPS 页面，不能使用下载链接";

enum class WebArchiveKind : std::uint8_t { Zip = 0, SevenZip = 1, Rar = 2, TarGz = 3 };

// A single plain file name: not empty, at most 180 bytes, no "/" or "\", no leading ".", and a
// valid name in a folder (the safe file layer's rule, whose error comes back unchanged).
Status check_download_file_name(std::string_view name);
// True without an extension or for any extension but 7z, gz, xz, zip, rar and bz2.
bool may_contain_executable_code(std::string_view file_name);

bool is_clean_url_text(std::string_view text);
Result<url::Url> validate_web_download_url(std::string_view text);
Result<WebArchiveKind> check_web_archive_file_name(std::string_view name);
bool matches_archive_magic(WebArchiveKind kind, std::span<const std::uint8_t> leading);
std::optional<url::Url> parse_project_page_url(std::string_view text);
Result<std::string> validate_project_page_url(std::string_view text);

}  // namespace vlm::sources
