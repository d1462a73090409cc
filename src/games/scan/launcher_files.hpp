// The files store launchers leave on disk: the bounded reader every launcher file goes through,
// the checks of names and App IDs launchers report, and Steam's library lists and app manifests.
// Reading touches the disk (one file through the safe file layer); the parsers are pure.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/scan/keyvalues.hpp"

namespace vlm::games_scan {

inline constexpr std::size_t kLauncherMetadataMaxBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxDisplayNameBytes = 1024;
inline constexpr std::size_t kMaxSteamLibraryPathBytes = 4096;
// Steam's own tools, installed beside the games but never games themselves: the Steamworks
// Common Redistributables, the Steam Linux Runtimes (1.0 scout, 2.0 soldier, 3.0 sniper, 4.0)
// and every Proton release with its anti-cheat runtimes.
inline constexpr std::array<std::uint32_t, 21> kSteamToolAppIds = {
    228980,                              // Steamworks Common Redistributables
    1070560, 1391110, 1628350, 4099820,  // Steam Linux Runtime 1.0, 2.0, 3.0, 4.0
    858280,  930400,  961940,  1054830, 1113280, 1245040,
    1420170, 1580130, 1887720, 2348590, 2805730, 3658110,  // Proton 3.7 to 10.0
    1493710, 2180100,                                      // Proton Experimental, Hotfix
    1161040, 1826330};                                     // Proton BattlEye and EasyAntiCheat runtimes

struct AppManifest {
  std::uint32_t app_id = 0;
  std::string name;
  std::string install_dir;
  std::optional<std::uint32_t> state_flags;

  bool operator==(const AppManifest&) const = default;
};

// The whole file as UTF-8 text: a regular file (no link) of at most 2 MiB that does not change
// while it is read. Io errors of the system; Invalid "启动器元数据须为大小受限的普通文件",
// "启动器元数据大小超限", "启动器元数据须为 UTF-8"; Conflict "启动器元数据在读取期间变化".
Result<std::string> read_launcher_metadata(std::string_view path);
#ifdef VLM_TEST_BUILD
// Runs between the first and the second look at an open launcher file.
void set_launcher_read_hook_for_testing(std::function<void(std::string_view path)> hook);
#endif

// At most 1,024 bytes, not blank, no control character; returned untrimmed. Invalid
// "启动器显示名称为空、过长或包含控制字符".
Result<std::string> validate_launcher_display_name(std::string_view name);

// A positive u32 written in its canonical decimal form. Invalid "App ID 必须为规范的正整数".
Result<std::uint32_t> parse_canonical_app_id(std::string_view text);

// The text value of `key`; Invalid "KeyValues 缺少字符串 <key>" when absent or an object.
Result<std::string> keyvalues_string_field(const KeyValuesObject& object, std::string_view key);

// The library paths of a "libraryfolders.vdf", sorted, without repeats.
Result<std::set<std::string>> parse_library_folders(std::string_view text);
Result<AppManifest> parse_app_manifest(std::string_view text);
// read_launcher_metadata, parse_app_manifest, and the App ID must be the one of the file name.
Result<AppManifest> read_app_manifest(std::string_view path, std::uint32_t expected_app_id);

// Where `app_id` is installed in one Steam library (its "steamapps" and "common" folders): the
// canonical folder directly inside `common`, or nothing on any failure.
std::optional<std::string> locate_steam_app_install(std::string_view steamapps, std::string_view common,
                                                    std::uint32_t app_id);

}  // namespace vlm::games_scan
