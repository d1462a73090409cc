// Manager plug-in publication as services for the front end's commands and the agent's
// publication tool: preparing the consented preview of one adapter package (a committed draft or
// an installed package) with the listing the model writes, and publishing it once. Both run on the
// caller's thread, take a cancellation token, and hold no lock across a remote or model call.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error/app_error.hpp"
#include "games/adapters/package.hpp"
#include "model/manager_publication/publish.hpp"
#include "model/manager_publication/remote.hpp"
#include "records/publication.hpp"

namespace vlm::manager_publication {

inline constexpr std::string_view kChooseOneSourceText = "请选择一个已提交草稿或已安装的插件";
inline constexpr std::string_view kIntroTimeoutText = "生成发布介绍超时，请检查模型连接后重试";
inline constexpr std::string_view kPreviewCarriesKeyText = "插件发布预览包含 Marrowick凭据";
inline constexpr std::chrono::seconds kIntroTimeLimit{75};

// Exactly one of the two names the package: a committed draft by id, or an installed package by
// slug.
struct PublicationSourceChoice {
  std::optional<std::string> draft_id;
  std::optional<std::string> slug;
};

// The listing the configured model writes for the adapter (the composer's model, its settings
// and key), raced against `cancel` (Cancelled) and the time limit (Other
// "生成发布介绍超时，请检查模型连接后重试"); the writer's own errors pass unchanged.
Result<records::PublicationListing> write_publication_introduction(const ManagerPublicationContext& ctx,
                                                                   const adapters::AdapterPackage& package,
                                                                   std::stop_token cancel);

// Turns the package into a stored `intended` record: the platform key read and bound, the own
// plug-in of the slug looked up, the version chosen above the platform's, the listing written,
// the publication copy and digest built, the preview refused when it carries the key, and the
// record stored (the newest record of the same digest that is not `error` is answered instead).
// Invalid "请选择一个已提交草稿或已安装的插件" unless exactly one source is named; Denied
// "请先在设置中配置 Marrowick API Key" without a key; nothing stored on any failure.
Result<records::PublicationRecord> prepare_auto_manager_publication(const ManagerPublicationContext& ctx,
                                                                    const PublicationSourceChoice& choice,
                                                                    std::stop_token cancel);

#ifdef VLM_TEST_BUILD
// Shortens the listing's time limit so a test of a silent model does not wait 75 s.
void set_intro_time_limit_for_tests(std::optional<std::chrono::milliseconds> limit);
#endif

}  // namespace vlm::manager_publication
