#include "model/manager_publication/own_plugins.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "model/manager_publication/checks.hpp"
#include "model/manager_publication/credential.hpp"
#include "model/manager_publication/store.hpp"

namespace vlm::manager_publication {
namespace {

constexpr std::uint64_t kLargestOffset = 4294967295ULL;

// The binding the read-back checks the stored key against; the key itself is wiped at once.
Status check_bound_key(const ManagerPublicationContext& ctx, std::string_view binding) {
  auto key = ensure_publication_credential_unchanged(binding, ctx.secrets());
  if (!key) return fail(std::move(key.error()));
  return {};
}

}  // namespace

Result<std::vector<records::PublishedPlugin>> request_own_plugin_page(ManagerPluginRemote& remote, std::uint32_t limit,
                                                                      std::uint32_t offset, std::stop_token cancel) {
  auto reply = remote.run_manager_plugin_tool(kListOwnPluginsTool, {{"limit", limit}, {"offset", offset}}, cancel);
  if (!reply) return fail(std::move(reply.error()));
  auto page = json::record_from_value<records::Page>(*reply);
  if (!page) return fail(unverifiable_manager_response_error());
  if (page->items.size() > limit) return fail(unverifiable_manager_response_error());
  std::set<std::int64_t> ids;
  for (const auto& item : page->items) {
    if (!check_published_plugin(item) || !ids.insert(item.id).second) return fail(unverifiable_manager_response_error());
  }
  return std::move(page->items);
}

Result<records::OwnPluginTexts> request_own_plugin_texts(ManagerPluginRemote& remote, std::int64_t plugin_id,
                                                         std::stop_token cancel) {
  auto reply = remote.run_manager_plugin_tool(kOwnPluginTextsTool, {{"plugin_id", plugin_id}}, cancel);
  if (!reply) return fail(std::move(reply.error()));
  auto texts = json::record_from_value<records::OwnPluginTexts>(*reply);
  if (!texts || !validate_string_list(texts->tags)) return fail(unverifiable_manager_response_error());
  return std::move(*texts);
}

Result<std::optional<records::PublishedPlugin>> find_own_manager_plugin_by_slug(ManagerPluginRemote& remote,
                                                                                std::string_view slug,
                                                                                std::stop_token cancel) {
  std::uint64_t offset = 0;
  std::optional<records::PublishedPlugin> match;
  std::set<std::int64_t> seen;
  for (;;) {
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    auto page = request_own_plugin_page(remote, kOwnPluginPageSize, static_cast<std::uint32_t>(offset), cancel);
    if (!page) return fail(std::move(page.error()));
    for (auto& plugin : *page) {
      // The platform must list every plug-in once; a repeat means the listing cannot be trusted.
      if (!seen.insert(plugin.id).second) return fail(unverifiable_manager_response_error());
      if (plugin.slug != slug) continue;
      if (match) return fail(AppError::conflict(std::string(kDuplicateSlugText)));
      match = std::move(plugin);
    }
    if (page->size() < kOwnPluginPageSize) {
      if (cancel.stop_requested()) return fail(AppError::cancelled());
      return match;
    }
    if (offset + kOwnPluginPageSize > kLargestOffset) return fail(unverifiable_manager_response_error());
    offset += kOwnPluginPageSize;
  }
}

Result<std::optional<records::PublicationRecord>> fetch_own_plugin_texts(ManagerPluginRemote& remote,
                                                                         const records::PublicationRecord& record,
                                                                         const ManagerPublicationContext& ctx,
                                                                         std::stop_token cancel) {
  using Found = std::optional<records::PublicationRecord>;
  if (record.state != records::PublicationState::Unknown) return Found{};
  auto binding = credential_changed_error(record.preview);
  if (!binding) return fail(std::move(binding.error()));
  if (auto ok = check_bound_key(ctx, *binding); !ok) return fail(std::move(ok.error()));

  auto first = find_own_manager_plugin_by_slug(remote, record.preview.slug, cancel);
  if (!first) return fail(std::move(first.error()));
  if (!*first || !remote_matches_manager_publication(**first, record)) return Found{};

  auto texts = request_own_plugin_texts(remote, (*first)->id, cancel);
  if (!texts) return fail(std::move(texts.error()));
  if (texts->adapter != record.preview.files[0].text || texts->skill != record.preview.files[1].text ||
      !same_tag_set(texts->tags, record.preview.tags)) {
    return Found{};
  }

  // Found again unchanged: no further release came between the two looks.
  auto second = find_own_manager_plugin_by_slug(remote, record.preview.slug, cancel);
  if (!second) return fail(std::move(second.error()));
  if (!*second || (*second)->id != (*first)->id || (*second)->release_id != (*first)->release_id ||
      !remote_matches_manager_publication(**second, record)) {
    return Found{};
  }
  if (auto ok = check_bound_key(ctx, *binding); !ok) return fail(std::move(ok.error()));
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  auto updated = update_manager_publication_state(ctx.tx, record, records::PublicationState::Completed, **second);
  if (!updated) return fail(std::move(updated.error()));
  return Found{std::move(*updated)};
}

}  // namespace vlm::manager_publication
