#include "model/manager_publication/remote.hpp"

#include "model/manager_publication/credential.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::manager_publication {

Result<std::unique_ptr<ManagerPluginRemote>> open_manager_publication_session(const ManagerPublicationContext& ctx,
                                                                              std::string_view key, std::stop_token cancel) {
  // The session reads its key through this source alone, so a key changed in the settings after
  // the check never reaches it; the source's copy is wiped when it goes.
  const credentials::SecretService only_this_key(
      ctx.tx.db, std::make_shared<download_tasks::ReadOnlyPlatformCredentials>(std::string(key)));
  return ctx.connect_remote(only_this_key, cancel);
}

Result<std::unique_ptr<ManagerPluginRemote>> open_verified_publication_session(const ManagerPublicationContext& ctx,
                                                                               std::string_view expected_binding,
                                                                               std::stop_token cancel) {
  auto key = ensure_publication_credential_unchanged(expected_binding, ctx.secrets());
  if (!key) return fail(std::move(key.error()));
  return open_manager_publication_session(ctx, key->text(), cancel);
}

}  // namespace vlm::manager_publication
