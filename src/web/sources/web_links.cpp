/*
 * Judges addresses, file names and leading bytes by text rules alone, without fetching anything.
 * Both URL checks combine check_source_url with the shared text test and then add their own
 * limits: one accepts an address to download from, the other refuses whatever looks like a
 * download by host or path. The archive name check builds on the plain file name check and yields
 * the kind that the signature test takes.
 */
#include "web/sources/web_links.hpp"

#include <algorithm>
#include <array>

#include "core/safe_fs/safe_path.hpp"
#include "core/util/ascii_text.hpp"
#include "web/sources/source_client.hpp"

namespace vlm::sources {
namespace {

// File CDNs of the big mod sites and general-purpose CDNs, and GitHub's download hosts.
constexpr std::array<std::string_view, 5> kCdnSuffixes{"forgecdn.net", "nexus-cdn.com", "cloudfront.net", "akamaized.net",
                                                       "r2.dev"};
constexpr std::array<std::string_view, 3> kGithubDownloadHosts{"codeload.github.com", "objects.githubusercontent.com",
                                                               "github-releases.githubusercontent.com"};
constexpr std::array<std::string_view, 18> kDownloadExtensions{".zip", ".jar", ".mrpack", ".7z",  ".rar", ".tar",
                                                               ".gz",  ".tgz", ".pak",    ".dll", ".exe", ".asi",
                                                               ".esp", ".esm", ".esl",    ".bsa", ".ba2", ".bin"};

// Decoded code points of a UTF-8 text (invalid bytes count as themselves).
template <typename F>
bool any_code_point(std::string_view text, F pred) {
  // Stops at the first code point the predicate accepts. Each step moves on by at least one byte,
  // and the index tests keep a sequence cut off at the end from being read past the text.
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = b;
    std::size_t len = 1;
    if (b >= 0xF0 && i + 3 < text.size()) {
      cp = ((b & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
      len = 4;
    } else if (b >= 0xE0 && i + 2 < text.size()) {
      cp = ((b & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      len = 3;
    } else if (b >= 0xC0 && i + 1 < text.size()) {
      cp = ((b & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      len = 2;
    }
    if (pred(cp)) return true;
    i += len;
  }
  return false;
}

bool is_bidi_control(std::uint32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }
bool is_control(std::uint32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }
bool is_white_space(std::uint32_t cp) {
  return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool first_or_last_is_white_space(std::string_view text) {
  if (text.empty()) return false;
  bool first = true;
  std::uint32_t last = 0;
  bool leading = false;
  // The predicate always returns false so that the walk reaches the end and last holds the final
  // code point; inner white space is not looked at.
  any_code_point(text, [&](std::uint32_t cp) {
    if (first) leading = is_white_space(cp);
    first = false;
    last = cp;
    return false;
  });
  return leading || is_white_space(last);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement is never replaced again; from must
  // not be empty, or the loop would not end.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

bool is_download_host(std::string_view host) {
  const auto first_label = host.substr(0, host.find('.'));
  if (first_label == "cdn" || first_label.starts_with("cdn-")) return true;
  for (auto suffix : kCdnSuffixes) {
    // The dot before the suffix matters: "edge.forgecdn.net" matches, "notforgecdn.net" does not.
    if (host == suffix ||
        (host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.')) {
      return true;
    }
  }
  return std::ranges::find(kGithubDownloadHosts, host) != kGithubDownloadHosts.end();
}

bool is_download_path(std::string_view pathname) {
  // Lower-casing first lets one spelling of each escape suffice: "/files/Mod%2EZIP" becomes
  // "/files/mod.zip" and counts as a download.
  const std::string path = replace_all(replace_all(util::ascii_lowercase(pathname), "%2e", "."), "%2f", "/");
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the segment.
  const std::string_view segment = std::string_view(path).substr(path.rfind('/') + 1);
  for (auto ext : kDownloadExtensions) {
    if (segment.ends_with(ext)) return true;
  }
  return segment == "download" || segment == "downloadfile" || path.find("/releases/download/") != std::string::npos;
}

}  // namespace

Status check_download_file_name(std::string_view name) {
  const auto refuse = [] { return fail(AppError::invalid(std::string(kDownloadFileNameText))); };
  // The limit counts bytes, so a name of three-byte characters may hold 60 of them.
  if (name.empty() || name.size() > kMaxDownloadFileNameBytes || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.starts_with('.')) {
    return refuse();
  }
  return safe_fs::validate_windows_name(name);
}

bool may_contain_executable_code(std::string_view file_name) {
  // Only the last extension counts: "pack.tar.gz" gives false, "pack.zip.exe" true.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return true;
  const auto ext = util::ascii_lowercase(file_name.substr(dot + 1));
  return !(ext == "7z" || ext == "gz" || ext == "xz" || ext == "zip" || ext == "rar" || ext == "bz2");
}

bool is_clean_url_text(std::string_view text) {
  return !first_or_last_is_white_space(text) && text.find('\\') == std::string_view::npos &&
         !any_code_point(text, is_control);
}

Result<url::Url> validate_web_download_url(std::string_view text) {
  if (text.size() > kMaxWebUrlBytes || !is_clean_url_text(text)) {
    return fail(AppError::invalid("网页下载地址格式无效或过长"));
  }
  auto u = check_source_url(text);
  if (!u) return fail(u.error());
  // Measured again because percent-encoding can make the parsed address longer than the text that
  // passed above.
  if (u->href().size() > kMaxWebUrlBytes) return fail(AppError::invalid("网页下载地址过长"));
  if (u->port()) return fail(AppError::denied("网页归档只允许标准 HTTPS 端口"));
  return u;
}

Result<WebArchiveKind> check_web_archive_file_name(std::string_view name) {
  if (!check_download_file_name(name)) return fail(AppError::invalid("网页归档文件名不是安全的单个文件名"));
  // These characters can reorder how a name is displayed, so its visible ending could differ from
  // the extension tested below.
  if (any_code_point(name, is_bidi_control)) return fail(AppError::invalid("网页归档文件名包含方向控制字符"));
  const auto l = util::ascii_lowercase(name);
  if (l.ends_with(".zip") || l.ends_with(".jar")) return WebArchiveKind::Zip;
  if (l.ends_with(".7z")) return WebArchiveKind::SevenZip;
  if (l.ends_with(".rar")) return WebArchiveKind::Rar;
  // A bare ".gz" is refused; the name has to promise a tar inside.
  if (l.ends_with(".tar.gz") || l.ends_with(".tgz")) return WebArchiveKind::TarGz;
  return fail(AppError::unsupported("网页直链必须指向 ZIP、JAR、7z、RAR 或 tar.gz 归档"));
}

bool matches_archive_magic(WebArchiveKind kind, std::span<const std::uint8_t> b) {
  const auto starts = [&](std::initializer_list<std::uint8_t> sig) {
    // The size test goes first, since std::equal reads as many bytes as the signature has; too
    // short a start simply does not match.
    return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
  };
  switch (kind) {
    // The second form is the end record that opens a ZIP without entries.
    case WebArchiveKind::Zip: return starts({0x50, 0x4B, 0x03, 0x04}) || starts({0x50, 0x4B, 0x05, 0x06});
    case WebArchiveKind::SevenZip: return starts({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C});
    case WebArchiveKind::Rar:
      return starts({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}) || starts({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00});
    // Shows gzip with deflate only; whether a tar lies inside is not tested.
    case WebArchiveKind::TarGz: return starts({0x1F, 0x8B, 0x08});
  }
  return false;
}

std::optional<url::Url> parse_project_page_url(std::string_view text) {
  auto u = check_source_url(text);
  if (!u) return std::nullopt;
  if (text.size() > kMaxProjectPageBytes || !is_clean_url_text(text)) return std::nullopt;
  if (u->scheme() != "https" || u->port()) return std::nullopt;
  if (!u->host() || u->host()->kind != url::HostKind::Domain) {
    // An IP literal names no host name; only the path rule can apply.
    if (!u->host()) return std::nullopt;
  } else if (is_download_host(u->host()->name)) {
    return std::nullopt;
  }
  if (is_download_path(u->pathname())) return std::nullopt;
  return std::move(*u);
}

Result<std::string> validate_project_page_url(std::string_view text) {
  auto u = parse_project_page_url(text);
  // A query is tolerated by the parse above but refused here, and the length is tested on the
  // normalized address because that is what gets returned.
  if (!u || u->query() || u->href().size() > kMaxProjectPageBytes) {
    return fail(AppError::invalid(std::string(kProjectPageText)));
  }
  return u->href();
}

}  // namespace vlm::sources
