// Reading a FOMOD installer configuration (fomod/ModuleConfig.xml) into a preview. The program
// never runs such an installer: it finds exactly one configuration, reads it under a size cap,
// refuses anything that could make the XML reader reach outside the file, and parses the rest.
//
// Two roads lead here. An archive extracted into a preview folder goes through
// read_fomod_module_config. An archive whose verified listing is already known locates the entry
// with locate_fomod_config, reads at most kFomodConfigReadLimit bytes of it itself and hands them
// to parse_fomod_config_checked with the listing's file paths.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/archive/listing.hpp"
#include "mods/fomod/preview.hpp"

namespace pugi {
class xml_node;
}

namespace vlm::fomod {

inline constexpr std::size_t kMaxConfigBytes = 262'144;
// One byte more than the cap, so that a reader can tell a file of exactly the cap from a longer one.
inline constexpr std::size_t kFomodConfigReadLimit = kMaxConfigBytes + 1;
inline constexpr std::size_t kMaxGroups = 128;
inline constexpr std::size_t kMaxOptionsPerGroup = 512;
inline constexpr std::size_t kMaxTextCharacters = 2'047;

inline constexpr std::string_view kNoConfigText = "归档没有 FOMOD/ModuleConfig.xml";
inline constexpr std::string_view kSeveralConfigsText = "归档包含多个 FOMOD ModuleConfig.xml，无法安全选择";
inline constexpr std::string_view kConfigTooLargeText = "FOMOD ModuleConfig.xml 超过 256 KiB";
inline constexpr std::string_view kConfigUnreadableText = "无法读取 FOMOD 配置";
inline constexpr std::string_view kDoctypeText = "FOMOD 配置含 DOCTYPE，拒绝解析外部实体";
inline constexpr std::string_view kConfigNotUtf8Text = "FOMOD ModuleConfig.xml 必须是 UTF-8 XML";
inline constexpr std::string_view kXmlInvalidPrefix = "FOMOD XML 无效: ";
inline constexpr std::string_view kRootNotConfigText = "FOMOD XML 根元素不是 config";
inline constexpr std::string_view kTooManyGroupsText = "FOMOD 可选组超过上限";
inline constexpr std::string_view kTooManyOptionsText = "FOMOD 选项超过上限";
inline constexpr std::string_view kOutsidePreviewText = "FOMOD 配置不在预览目录内";
inline constexpr std::string_view kConfigChangedText = "FOMOD 配置已变化，请重新扫描归档";
inline constexpr std::string_view kExtraScriptsWarning = "FOMOD 含额外安装脚本；需要用户核对文件映射";
inline constexpr std::string_view kNothingReviewableWarning = "FOMOD 配置没有可审查的文件映射";

// The one configuration among the archive's file paths: the single "ModuleConfig.xml" directly in
// a folder "fomod", else the single one anywhere (names compared ignoring ASCII case).
Result<std::string> locate_fomod_config(std::span<const std::string> archive_files);

// White space trimmed, empty as none, cut to 2,047 characters and "…".
std::optional<std::string> normalize_fomod_text(std::string_view text);

// Whether the element or anything inside it makes the choice depend on the game's state.
bool fomod_has_conditions(const pugi::xml_node& element);

// The parse with the extra-script check: an archive with fomod/script.{txt,xml,cs} is never safe.
Result<FomodPreview> parse_fomod_config_checked(std::string_view bytes, std::string_view config_path,
                                                std::span<const std::string> archive_files, std::string_view artifact_path,
                                                std::string_view artifact_sha256);
// The parse alone, in this order: size cap, DOCTYPE scan of the raw bytes, UTF-8, then the XML
// reader on the same bytes as UTF-8 with only the predefined entities.
Result<FomodPreview> parse_fomod_config(std::string_view bytes, std::string_view config_path,
                                        std::span<const std::string> archive_files, std::string_view artifact_path,
                                        std::string_view artifact_sha256);

// The configuration of an archive extracted into a preview folder: located among the extracted
// files, read through the safe file layer, checked against the digest the extraction recorded
// and parsed over the extracted files. Reads the disk.
Result<FomodPreview> read_fomod_module_config(const archive::StagedArchive& preview, std::string_view artifact_path,
                                              std::string_view artifact_sha256);

}  // namespace vlm::fomod
