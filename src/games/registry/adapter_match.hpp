// Weighing a folder against the enabled game adapters by the adapters' disk markers, with the
// Steam App IDs and install states that launchers reported. Suggests only: every candidate asks
// for confirmation. Reads the folder's entries (one realpath and one lstat per marker); no lock.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/registry/candidate.hpp"
#include "records/adapter.hpp"
#include "records/discovery.hpp"

namespace vlm::games {

// The platform this program runs on. A layout of another platform is foreign here, except that a
// Windows game runs on Linux through Proton or Wine, in a prefix of its own.
inline constexpr records::Platform kHostPlatform = records::Platform::Linux;

inline constexpr double kDistinctiveWeight = 4;
inline constexpr double kOtherWeight = 1;
inline constexpr double kFullLayoutBase = 0.9;
inline constexpr double kFullLayoutOptionalShare = 0.1;
inline constexpr double kPartialFactor = 0.7;
inline constexpr double kAppIdOnlyScore = 0.15;
inline constexpr double kGenericOnlyCap = 0.6;
inline constexpr double kForeignAppIdCap = 0.5;
inline constexpr double kIncompleteInstallCap = 0.6;
inline constexpr double kHighConfidence = 0.8;
inline constexpr double kAmbiguityMargin = 0.15;

inline constexpr std::string_view kGenericOnlyReason = "通用目录或配置文件只能作为候选信号";
inline constexpr std::string_view kMissingRequiredReason = "缺少必需标记，不能确认完整布局";
inline constexpr std::string_view kAppIdAgreesReason = "Steam App ID 与适配包一致；仍需核对磁盘标记";
inline constexpr std::string_view kAppIdDiffersReason = "Steam 元数据与标记推测的 App ID 不一致";
inline constexpr std::string_view kIncompleteInstallReason = "启动器报告安装未完成，保留为候选";

// The score of one adapter for one platform; none when nothing of it matched.
std::optional<AdapterMatch> score_adapter_markers(std::string_view directory, const records::GameAdapter& adapter,
                                                  std::span<const records::DiscoverySource> sources,
                                                  records::Platform platform);

// The verdict over `candidate.matches` (best first): status, confidence, the suggested adapter
// with its platform, and the ambiguity warning or the warning of a layout not of the host
// ("scan.proton_layout" for a Windows layout on Linux, else "scan.foreign_layout").
void apply_identification_verdict(GameCandidate& candidate);

// The candidate record of a folder: the best match of every adapter (of its platforms the best
// score, equal scores going to the host's platform), the verdict, the name and the warnings.
// Fails only when the folder's path is not UTF-8.
Result<GameCandidate> choose_adapter_match(std::string_view directory, std::span<const records::GameAdapter> adapters,
                                           std::span<const records::DiscoverySource> sources);

}  // namespace vlm::games
