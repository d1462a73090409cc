// Planning the install of one archive of the mod library into a registered game: which of its
// files go where (by the adapter's archive rules, the automatic choice of its FOMOD installer, or
// mappings the user reviewed), the copies from the verified payload cache, and the records of a
// planned "library_install" transaction with its planned install. Nothing in the game folder
// changes here. Everything is read first without a lock, then read again under the
// file-transaction lock and compared before anything is written. Blocking.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "mods/mod_installs/plan_install.hpp"
#include "mods/organizer/tags.hpp"
#include "records/library_request.hpp"

namespace vlm::mod_installs {

inline constexpr std::string_view kLibraryIntegrityWarning =
    "模组库 SHA-256 只证明载荷完整性；安装不证明代码安全、加载器或依赖已就绪";
inline constexpr std::string_view kLibraryConfigChangedText = "模组库或游戏安装配置已变化，请重新生成计划";
inline constexpr std::string_view kLibraryEntryChangedText = "模组库条目已变化，请重新生成计划";

// The plan for `request` (its game and entry ids name what is installed), recorded; see above.
// `organization` is the display name and tags the caller suggests.
Result<InstallPlan> plan_library_install(const transaction::TransactionContext& ctx,
                                         const records::LibraryInstallRequest& request,
                                         const std::optional<mod_organizer::OrganizationSuggestion>& organization,
                                         std::stop_token cancel);

// Where a test may change the state under a running plan: after the unlocked preview, and after
// the plan was validated, before the entry is read a last time.
enum class LibraryPlanStage : std::uint8_t { BeforeCommit, BeforeFinalEntryRead };

#ifdef VLM_TEST_BUILD
void set_library_plan_hook_for_tests(std::function<void(LibraryPlanStage)> hook);
#endif

}  // namespace vlm::mod_installs
