/*
 * Decides whether an adapter manifest is well formed, and offers its slug, version, path, platform
 * and URL rules as separate checks. The manifest check runs these in a fixed order and returns the
 * first refusal. As it goes it collects the ids of install roots and mod types, so later sections
 * can be tested against earlier ones: mod types name roots, archive rules name mod types, and data
 * paths name roots. Platforms narrow the same way, from the known ones to the manifest's, then to
 * each root's. Nothing is stored between calls.
 */
#include "games/adapters/validate.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "core/url/url.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/text_checks.hpp"
#include "records/plugin_mcp.hpp"

namespace vlm::adapters {
namespace {

using records::Platform;

// The widest set allowed; it bounds the manifest's own platform list, which in turn bounds its
// markers and install roots.
constexpr std::array kAllPlatforms = {Platform::Windows, Platform::Macos, Platform::Linux};

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// con, prn, aux, nul, com1-com9, lpt1-lpt9 (already lower-cased).
bool is_device_name(std::string_view name) {
  if (name == "con" || name == "prn" || name == "aux" || name == "nul") return true;
  return name.size() == 4 && (name.starts_with("com") || name.starts_with("lpt")) && name[3] >= '1' && name[3] <= '9';
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zero when
// `numeric_no_leading_zero`.
bool valid_identifiers(std::string_view text, bool numeric_no_leading_zero) {
  // Each turn takes the part up to the next dot. An empty text, a leading or trailing dot and two
  // dots in a row all give an empty part, which is refused.
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return false;
    bool digits_only = true;
    for (char c : part) {
      if (!(is_lower_alnum(c) || (c >= 'A' && c <= 'Z') || c == '-')) return false;
      digits_only = digits_only && is_ascii_digit(c);
    }
    // A lone "0" is allowed, and so is "0a", which is not numeric. "1.0.0-01" is refused, but
    // "1.0.0+01" passes because build identifiers are checked without this rule.
    if (numeric_no_leading_zero && digits_only && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_core_number(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, is_ascii_digit) && (part.size() == 1 || part[0] != '0');
}

bool valid_semver(std::string_view version) {
  if (version.size() > kMaxVersionBytes) return false;
  std::string_view rest = version;
  // The build part is cut off before the pre-release part because it may contain "-" itself.
  // "1.2.3-rc.1+a-b" leaves "1.2.3-rc.1", then "1.2.3"; looking for the dash first would misread
  // "1.2.3+a-b".
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    if (build.find('+') != std::string_view::npos || !valid_identifiers(build, false)) return false;
    rest = rest.substr(0, plus);
  }
  // The first dash ends the core numbers; later ones belong to the pre-release identifiers, where
  // a dash is permitted.
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(rest.substr(dash + 1), true)) return false;
    rest = rest.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return false;
    if (!valid_core_number(rest.substr(0, dot))) return false;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return true;
}

// A positive u32 written exactly in its canonical decimal form ("+5", "05" and "0" refused).
bool canonical_positive_u32(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value above the 32-bit range sets an error code, and letters left after the digits show as
  // an early end. Both are refused.
  if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0) return false;
  // Writing the number back exposes other spellings: "05" reads as 5, whose text "5" differs from
  // the input.
  return std::to_string(value) == text;
}

// "%Y-%m-%d" naming a real calendar day.
bool valid_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  // Requires the number to fill its whole field, so "1-" or "1 " in the place of a two-digit month
  // is refused.
  auto number = [&](std::size_t from, std::size_t length, auto& out) {
    auto [end, ec] = std::from_chars(text.data() + from, text.data() + from + length, out);
    return ec == std::errc{} && end == text.data() + from + length;
  };
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) return false;
  // The calendar type accepts out-of-range parts and reports them through ok(). 2024-02-29 passes;
  // 2023-02-29 and 2024-04-31 do not.
  return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}}.ok();
}

// Shared by every platform refusal, so an empty list, a repeat and an unsupported platform read
// the same to the user.
AppError platforms_error() { return AppError::invalid("platforms 不能为空、重复或超出适配包支持范围"); }

// A data path is relative to the install root it names, so it may be "." for the root itself. Its
// platforms must lie within that root's, since the root does not exist on others. Relies on the
// manifest check having validated the roots first.
Status check_adapter_path(const records::AdapterPath& path, const records::GameAdapter& adapter) {
  if (auto ok = validate_package_relative_path(path.path, true); !ok) return ok;
  auto root = std::ranges::find(adapter.install_roots, path.root, &records::InstallRoot::id);
  if (root == adapter.install_roots.end()) return fail(AppError::invalid("数据路径引用未知安装根"));
  return validate_platform_subset(path.platforms, root->platforms);
}

}  // namespace

Status validate_adapter_slug(std::string_view slug) {
  // The character test stands before the device-name test, which compares lower-case text only.
  // Length is in bytes, which equals characters here because just ASCII passes.
  const bool valid = !slug.empty() && slug.size() <= kMaxSlugBytes &&
                     std::ranges::all_of(slug, [](char c) { return is_lower_alnum(c) || c == '-'; }) &&
                     !slug.starts_with('-') && !slug.ends_with('-') && slug.find("--") == std::string_view::npos &&
                     !is_device_name(slug);
  if (!valid) return fail(AppError::invalid("无效或保留的适配包 slug: " + std::string(slug)));
  return {};
}

Status validate_adapter_version(std::string_view version) {
  if (!valid_semver(version)) return fail(AppError::invalid("适配包版本必须符合 SemVer: " + std::string(version)));
  return {};
}

Status validate_package_relative_path(std::string_view path, bool allow_root) {
  // Accepted ahead of the component loop, which refuses "." in every position.
  if (allow_root && path == ".") return {};
  // The backslash and colon would give the path a second separator or a drive on Windows. The
  // others are wildcards, variable markers or characters Windows file names cannot hold.
  constexpr std::string_view kForbidden = "\\:$%*?\"<>|";
  if (path.empty() || path.size() > kMaxRelativePathBytes || util::contains_control_character(path) ||
      path.find_first_of(kForbidden) != std::string_view::npos) {
    return fail(AppError::path_escape("不是固定相对路径: " + std::string(path)));
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    const std::string lower = util::ascii_lowercase(part);
    // An empty component stands for a leading, doubled or trailing slash. Windows drops trailing
    // dots and spaces, so such a name could reach a different file. Device names count with an
    // extension too: "Con.txt" is lower-cased and cut at the first dot to "con". A tilde may mark
    // a short 8.3 name, so it is refused except in a folder called "~mods".
    const bool unsafe = part.empty() || part == "." || part == ".." || part.ends_with(' ') || part.ends_with('.') ||
                        (part.find('~') != std::string_view::npos && lower != "~mods") ||
                        is_device_name(std::string_view(lower).substr(0, lower.find('.')));
    if (unsafe) return fail(AppError::path_escape("路径含不安全组件: " + std::string(path)));
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Status validate_platform_subset(std::span<const Platform> platforms, std::span<const Platform> allowed) {
  if (platforms.empty()) return fail(platforms_error());
  std::set<Platform> seen;
  for (const Platform platform : platforms) {
    // Insertion fails on a repeat, so one pass covers both duplicates and platforms outside the
    // allowed set.
    if (!seen.insert(platform).second || std::ranges::find(allowed, platform) == allowed.end()) {
      return fail(platforms_error());
    }
  }
  return {};
}

bool validate_https_url(std::string_view text) {
  if (text.size() < kMinHttpsUrlBytes || text.size() > kMaxHttpsUrlBytes || !text.starts_with("https://")) return false;
  // Tested on the raw text because URL parsers may drop or rewrite such characters, which would
  // hide them from the later checks.
  if (util::contains_control_character(text) || util::contains_white_space(text) ||
      text.find('\\') != std::string_view::npos) {
    return false;
  }
  const auto parsed = url::parse(text);
  // An address given as an IP literal has another host kind and is refused here.
  if (!parsed || !parsed->host() || parsed->host()->kind != url::HostKind::Domain) return false;
  // Trailing dots name the same host, so they are removed before the suffix tests. Otherwise
  // "printer.local." would not match ".local", and "localhost." would pass for a dotted name.
  std::string_view host = parsed->host()->name;
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.find('.') == std::string_view::npos || host.ends_with(".localhost") || host.ends_with(".local") ||
      host.ends_with(".internal")) {
    return false;
  }
  return !parsed->has_credentials() && !parsed->port() && !parsed->fragment();
}

Status validate_adapter_manifest(const records::GameAdapter& adapter) {
  if (auto ok = validate_adapter_slug(adapter.slug); !ok) return ok;
  if (auto ok = validate_adapter_version(adapter.version); !ok) return ok;

  // Comes after the slug check because the conversion of each tool takes the adapter's slug.
  std::set<std::string, std::less<>> server_ids;
  for (const auto& server : adapter.mcp_servers) {
    if (auto ok = validate_adapter_slug(server.id); !ok) return ok;
    if (!server_ids.insert(server.id).second) return fail(AppError::invalid("适配包内的工具标识重复：" + server.id));
    // Converted for its refusals only; the record is registered by the plug-in workflow.
    auto converted = records::convert_plugin_mcp_server(adapter.slug, server, records::mcp_server_config_refusal);
    if (!converted) return fail(std::move(converted.error()));
  }

  if (adapter.schema_version != 1 || !util::has_non_white_space(adapter.name) ||
      adapter.name.size() > kMaxAdapterNameBytes) {
    return fail(AppError::invalid("适配包名称为空或 schemaVersion 不受支持"));
  }
  if (adapter.game_name && !util::is_valid_identifier_text(*adapter.game_name)) {
    return fail(AppError::invalid("gameName 须为 1 至 256 字节的游戏名称，且不能含首尾空白或控制字符"));
  }
  if (auto ok = validate_platform_subset(adapter.platforms, kAllPlatforms); !ok) return ok;
  if (adapter.steam_app_id && !canonical_positive_u32(*adapter.steam_app_id)) {
    return fail(AppError::invalid("steamAppId 必须为正整数的十进制字符串"));
  }
  if (adapter.cover_url && !validate_https_url(*adapter.cover_url)) {
    return fail(AppError::invalid("coverUrl 须为不含凭据或片段的公网 HTTPS 图片地址"));
  }
  // The loops below would accept empty lists without a word, so emptiness is refused here.
  if (adapter.markers.empty() || adapter.install_roots.empty() || adapter.mod_types.empty() ||
      adapter.archive_rules.empty()) {
    return fail(AppError::invalid("适配包缺少标记、安装根、模组类型或归档规则"));
  }
  for (const auto& marker : adapter.markers) {
    if (auto ok = validate_package_relative_path(marker.path, false); !ok) return ok;
    if (auto ok = validate_platform_subset(marker.platforms, adapter.platforms); !ok) return ok;
  }
  std::set<std::string, std::less<>> root_ids;
  for (const auto& root : adapter.install_roots) {
    if (auto ok = validate_adapter_slug(root.id); !ok) return ok;
    if (auto ok = validate_package_relative_path(root.relative_path, true); !ok) return ok;
    if (auto ok = validate_platform_subset(root.platforms, adapter.platforms); !ok) return ok;
    // Roots are referred to by id, so a repeat would make a mod type's or a data path's root
    // ambiguous.
    if (!root_ids.insert(root.id).second) return fail(AppError::invalid("安装根 id 重复"));
    if (root.kind == records::RootKind::RegisteredUser && root.discovery_hints.empty()) {
      return fail(AppError::invalid("用户管理根必须说明如何由用户定位并登记"));
    }
  }
  std::set<std::string, std::less<>> mod_type_ids;
  for (const auto& mod_type : adapter.mod_types) {
    if (auto ok = validate_adapter_slug(mod_type.id); !ok) return ok;
    // The roots must be collected by now, as each mod type is looked up among them. The three
    // refusals share one text.
    if (!mod_type_ids.insert(mod_type.id).second || !root_ids.contains(mod_type.root) ||
        !util::has_non_white_space(mod_type.name)) {
      return fail(AppError::invalid("模组类型重复或引用未知安装根"));
    }
    for (const auto& extension : mod_type.extensions) {
      // Covers each extension given; a mod type with no extensions passes.
      if (extension.empty() || !std::ranges::all_of(extension, is_lower_alnum)) {
        return fail(AppError::invalid("模组扩展名必须为小写字母或数字，不含点号"));
      }
    }
  }
  std::set<std::string, std::less<>> ruled_types;
  for (const auto& rule : adapter.archive_rules) {
    if (!mod_type_ids.contains(rule.mod_type)) return fail(AppError::invalid("归档规则引用未知模组类型"));
    // The prefix and the strip layout must come together or not at all; either one alone is
    // refused.
    if (rule.source_prefix.has_value() != (rule.layout == records::ArchiveLayout::StripPrefix)) {
      return fail(AppError::invalid("只有 strip_prefix 规则必须包含 sourcePrefix"));
    }
    if (rule.source_prefix) {
      if (auto ok = validate_package_relative_path(*rule.source_prefix, false); !ok) return ok;
    }
    for (const auto& file : rule.required_files) {
      if (auto ok = validate_package_relative_path(file, false); !ok) return ok;
    }
    ruled_types.insert(rule.mod_type);
  }
  // Each ruled type was found among the mod types, so equal sizes mean equal sets. With types
  // "pak" and "script" and two rules for "pak", the sizes are 1 and 2 and the manifest is refused.
  if (ruled_types.size() != mod_type_ids.size()) return fail(AppError::invalid("每种模组类型都必须声明归档规则"));
  for (const auto* paths : {&adapter.load_order.paths, &adapter.save_paths, &adapter.log_paths}) {
    for (const auto& path : *paths) {
      if (auto ok = check_adapter_path(path, adapter); !ok) return ok;
    }
  }
  if (adapter.uninstall_notes.empty() || adapter.sources.empty() ||
      !std::ranges::all_of(adapter.uninstall_notes, util::has_non_white_space)) {
    return fail(AppError::invalid("适配包必须提供卸载说明和一手资料来源"));
  }
  // Looser than the cover address rule: a source link may carry a port or a fragment.
  for (const auto& source : adapter.sources) {
    const auto parsed = url::parse(source.url);
    if (!parsed) return fail(AppError::invalid("资料来源 URL 无效"));
    const bool has_host = parsed->host() && !parsed->host()->serialize().empty();
    if (parsed->scheme() != "https" || !has_host || parsed->has_credentials() || !util::has_non_white_space(source.title) ||
        !valid_calendar_date(source.checked_at)) {
      return fail(AppError::invalid("资料来源须为 HTTPS URL，并附标题和核对日期"));
    }
  }
  return {};
}

}  // namespace vlm::adapters
