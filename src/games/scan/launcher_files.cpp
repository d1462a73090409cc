/*
 * Loads launcher metadata from disk and turns it into checked values. read_launcher_metadata
 * returns a file's text after comparing the open file's status before and after the read. The
 * parsers pass such text to parse_keyvalues_text, look up the fields they need and refuse the
 * whole document when one is missing or malformed. read_app_manifest joins both halves, and
 * locate_steam_app_install builds on it to find one game's folder, turning errors into an empty
 * result.
 */
#include "games/scan/launcher_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "core/platform/fd_io.hpp"
#include "core/platform/file_identity.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/utf8.hpp"
#include "games/adapters/validate.hpp"
#include "games/registry/game_root.hpp"

namespace vlm::games_scan {
namespace {

constexpr std::string_view kRegularFileText = "启动器元数据须为大小受限的普通文件";
constexpr std::string_view kTooLargeText = "启动器元数据大小超限";
constexpr std::string_view kChangedText = "启动器元数据在读取期间变化";
constexpr std::string_view kNotUtf8Text = "启动器元数据须为 UTF-8";

#ifdef VLM_TEST_BUILD
// Guards g_read_hook, which a test may replace while another thread reads a file.
std::mutex g_hook_mutex;
std::function<void(std::string_view)> g_read_hook;
void run_read_hook(std::string_view path) {
  // The hook is copied under the lock and called after its release, so a hook that sets another
  // hook does not deadlock.
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_read_hook;
  }
  if (hook) hook(path);
}
#else
void run_read_hook(std::string_view) {}
#endif

// Parses an unsigned 32-bit decimal; a leading "+" is accepted.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12x" fails on the leftover "x", a lone "+" on the empty
  // rest, and 4294967296 on overflow.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The returned pointer points into `object` and is valid only as long as that document lives.
// `key` must be lowercase, as the stored keys are.
Result<const KeyValuesObject*> keyvalues_object_field(const KeyValuesObject& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end() || !found->second.object()) {
    return fail(AppError::invalid("KeyValues 缺少对象 " + std::string(key)));
  }
  return found->second.object();
}

// Checks the text alone. Whether the path is absolute is left to the caller.
bool valid_library_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxSteamLibraryPathBytes && !util::contains_control_character(path);
}

}  // namespace

#ifdef VLM_TEST_BUILD
void set_launcher_read_hook_for_testing(std::function<void(std::string_view path)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_read_hook = std::move(hook);
}
#endif

Result<std::string> read_launcher_metadata(std::string_view path) {
  // lstat needs a terminated string, which a string_view does not promise.
  const std::string text(path);
  struct stat st {};
  // lstat does not follow a link in the last component, so the link itself is seen and refused
  // below.
  if (::lstat(text.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "metadata " + text));
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kLauncherMetadataMaxBytes) {
    return fail(AppError::invalid(std::string(kRegularFileText)));
  }
  auto fd = safe_fs::open_file_read(path);
  if (!fd) return fail(std::move(fd.error()));
  auto before = platform::query_fd_status(fd->get());
  if (!before) return fail(std::move(before.error()));
  // The size is checked again on the open descriptor, since the path may have come to name another
  // file after the lstat.
  if (before->size > kLauncherMetadataMaxBytes) return fail(AppError::invalid(std::string(kTooLargeText)));
  run_read_hook(path);

  std::string content;
  // Asks for one byte more than allowed. A file that grew past the limit then yields 2,097,153
  // bytes and is caught by the size check below instead of being cut off unnoticed.
  if (auto ok = platform::read_up_to(fd->get(), kLauncherMetadataMaxBytes + 1, content); !ok) return fail(ok.error());
  auto after = platform::query_fd_status(fd->get());
  if (!after) return fail(std::move(after.error()));
  if (!after->is_regular()) return fail(AppError::invalid(std::string(kRegularFileText)));
  // Both looks use the same descriptor, so they describe the file that was read even if the path
  // now names another. A change of size or modification time means the content may mix two states,
  // hence a conflict.
  if (after->size != before->size || after->modified_seconds != before->modified_seconds ||
      after->modified_nanoseconds != before->modified_nanoseconds) {
    return fail(AppError::conflict(std::string(kChangedText)));
  }
  if (content.size() > kLauncherMetadataMaxBytes) return fail(AppError::invalid(std::string(kTooLargeText)));
  if (!util::is_valid_utf8(content)) return fail(AppError::invalid(std::string(kNotUtf8Text)));
  return content;
}

// The limit counts bytes, not characters: a name of three-byte characters may hold 341 of them.
Result<std::string> validate_launcher_display_name(std::string_view name) {
  if (name.size() > kMaxDisplayNameBytes || !util::has_non_white_space(name) || util::contains_control_character(name)) {
    return fail(AppError::invalid("启动器显示名称为空、过长或包含控制字符"));
  }
  return std::string(name);
}

Result<std::uint32_t> parse_canonical_app_id(std::string_view text) {
  const auto value = text.starts_with('+') ? std::nullopt : parse_u32(text);
  // Printing the number back and comparing catches leading zeros: "0480" parses to 480, which
  // prints as "480" and differs.
  if (!value || *value == 0 || std::to_string(*value) != text) {
    return fail(AppError::invalid("App ID 必须为规范的正整数"));
  }
  return *value;
}

// Returns a copy, so the result may outlive the document. `key` must be lowercase.
Result<std::string> keyvalues_string_field(const KeyValuesObject& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end() || !found->second.text()) {
    return fail(AppError::invalid("KeyValues 缺少字符串 " + std::string(key)));
  }
  return *found->second.text();
}

Result<std::set<std::string>> parse_library_folders(std::string_view text) {
  auto document = parse_keyvalues_text(text);
  if (!document) return fail(std::move(document.error()));
  auto folders = keyvalues_object_field(*document, "libraryfolders");
  if (!folders) return fail(std::move(folders.error()));
  std::set<std::string> paths;
  for (const auto& [key, value] : **folders) {
    // Library entries have keys made of digits alone; other keys of the object are passed over.
    if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string path;
    // An entry may be an object with a "path" field or the path itself as a string.
    if (const auto* entry = value.object()) {
      auto field = keyvalues_string_field(*entry, "path");
      if (!field) return fail(std::move(field.error()));
      path = std::move(*field);
    } else {
      // text() is not null here: the value holds either a string or an object, and the object case
      // is handled above.
      path = *value.text();
    }
    // One bad path fails the whole list; the paths gathered so far are dropped.
    if (!valid_library_path(path)) return fail(AppError::invalid("Steam 库路径无效"));
    paths.insert(std::move(path));
  }
  return paths;
}

Result<AppManifest> parse_app_manifest(std::string_view text) {
  auto document = parse_keyvalues_text(text);
  if (!document) return fail(std::move(document.error()));
  auto state = keyvalues_object_field(*document, "appstate");
  if (!state) return fail(std::move(state.error()));
  // Refers into `document`, which stays alive until the function returns.
  const KeyValuesObject& app = **state;

  AppManifest manifest;
  auto install_dir = keyvalues_string_field(app, "installdir");
  if (!install_dir) return fail(std::move(install_dir.error()));
  // The name is later joined to the "common" folder, so it must pass as a relative path and, by
  // the next check, be a single component: "a/b" is refused.
  if (auto ok = adapters::validate_package_relative_path(*install_dir, false); !ok) return fail(ok.error());
  if (install_dir->find('/') != std::string::npos) {
    return fail(AppError::invalid("Steam installdir 必须是 common 下的单个目录名"));
  }
  manifest.install_dir = std::move(*install_dir);

  if (auto flags = app.find("stateflags"); flags != app.end()) {
    // An object has no text, so without this check the dereference below would read through a null
    // pointer.
    if (flags->second.object()) return fail(AppError::invalid("StateFlags 必须为标量"));
    // A missing field leaves state_flags empty, which steam_source reports as unknown; a field
    // that is present must parse.
    manifest.state_flags = parse_u32(*flags->second.text());
    if (!manifest.state_flags) return fail(AppError::invalid("StateFlags 必须为整数"));
  }
  auto app_id_text = keyvalues_string_field(app, "appid");
  if (!app_id_text) return fail(std::move(app_id_text.error()));
  auto app_id = parse_canonical_app_id(*app_id_text);
  if (!app_id) return fail(std::move(app_id.error()));
  manifest.app_id = *app_id;

  auto name = keyvalues_string_field(app, "name");
  if (!name) return fail(std::move(name.error()));
  auto checked = validate_launcher_display_name(*name);
  if (!checked) return fail(std::move(checked.error()));
  manifest.name = std::move(*checked);
  return manifest;
}

Result<AppManifest> read_app_manifest(std::string_view path, std::uint32_t expected_app_id) {
  auto text = read_launcher_metadata(path);
  if (!text) return fail(std::move(text.error()));
  auto manifest = parse_app_manifest(*text);
  if (!manifest) return manifest;
  if (manifest->app_id != expected_app_id) return fail(AppError::invalid("manifest 文件名与 AppState App ID 不一致"));
  return manifest;
}

std::optional<std::string> locate_steam_app_install(std::string_view steamapps, std::string_view common,
                                                    std::uint32_t app_id) {
  const std::string manifest_path = games::join_path(steamapps, "appmanifest_" + std::to_string(app_id) + ".acf");
  auto manifest = read_app_manifest(manifest_path, app_id);
  if (!manifest) return std::nullopt;
  const std::string joined = games::join_path(common, manifest->install_dir);
  struct stat st {};
  // Stops early when nothing exists at the joined path; the status itself is not used.
  if (::lstat(joined.c_str(), &st) != 0) return std::nullopt;
  auto folder = games::validate_game_root(joined);
  // The validated folder's parent is compared with `common` as text. A folder that resolves to
  // somewhere else is therefore refused, and `common` must be passed in the same canonical form or
  // nothing will match.
  if (!folder || games::parent_path(*folder) != common) return std::nullopt;
  return std::move(*folder);
}

}  // namespace vlm::games_scan
