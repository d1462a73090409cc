// Glue of the maker platform catalog commands: browsing the games list, previewing a release and
// its display, installing a release or importing it as a draft. The catalog is read on the
// command runtime; the plug-in store is changed on the blocking pool.
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "app/manager_catalog_task.hpp"
#include "core/json/record.hpp"
#include "core/util/unicode_text.hpp"
#include "games/adapters/skill_markdown.hpp"
#include "games/adapters/validate.hpp"
#include "model/manager_catalog/catalog_client.hpp"
#include "model/manager_catalog/catalog_install.hpp"
#include "model/manager_catalog/catalog_release.hpp"
#include "model/texts/publication_display.hpp"

namespace vlm::app::glue {
namespace {

// The install and the import of a catalog release: both fetch and check the release named by
// "pluginId" and "releaseId" before any lock, then run their own step on it.
template <typename Step>
void run_catalog_release_step(CommandCall& call, Step step, std::string abnormal_text) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto plugin_id = call.arg<std::string>("pluginId");
  if (!plugin_id) return call.refuse(plugin_id.error());
  auto release_id = call.arg<std::string>("releaseId");
  if (!release_id) return call.refuse(release_id.error());
  // The work is split in two so that the network part can be stopped and the part that changes the
  // store gets a finished preview. The first lambda receives the stop token; the second receives
  // only the preview, so a step that has begun is not told of a stop.
  run_catalog_task(
      call,
      [=](std::stop_token stop) -> Result<records::CatalogPreview> {
        auto client = manager_catalog::build_catalog_http_client();
        if (!client) return fail(std::move(client.error()));
        return manager_catalog::load_catalog_release(*client, state->db, *plugin_id, *release_id, stop);
      },
      [=](const records::CatalogPreview& preview) -> Result<std::string> { return step(*state, preview); },
      std::move(abnormal_text));
}

}  // namespace

void list_manager_plugin_games(CommandCall& call) {
  auto query = call.optional_arg<std::string>("query");
  if (!query) return call.refuse(query.error());
  // An absent query becomes an empty one here, and both list every game. This command reads no
  // database, so it asks for no application state.
  run_task(call, [query = query->value_or("")](std::stop_token stop) -> Result<std::string> {
    auto client = manager_catalog::build_catalog_http_client();
    if (!client) return fail(std::move(client.error()));
    // The query is checked as the user typed it, before trimming, and before the list is fetched,
    // so an invalid one sends no request.
    if (!manager_catalog::is_valid_catalog_query(query)) {
      return fail(AppError::invalid(std::string(manager_catalog::kInvalidCatalogQuery)));
    }
    // Trimming and lower-casing happen once, before the loop, so every game is compared with the
    // same text: "  Elden " becomes "elden". A query of white space alone becomes empty and
    // filters nothing.
    const std::string needle = util::lower_case_full(util::trim_white_space(query));
    auto read = manager_catalog::fetch_catalog_games(*client, stop);
    if (!read) return fail(std::move(read.error()));
    manager_catalog::CatalogGameList list = std::move(read->list);
    if (!needle.empty()) {
      // The predicate is negated because erase_if removes what it selects. Games that match keep
      // the order in which the catalog gave them.
      std::erase_if(list.games, [&](const manager_catalog::CatalogGame& game) {
        return !manager_catalog::catalog_game_matches(game, needle);
      });
    }
    return json::write(list);
  });
}

void preview_manager_plugin(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto plugin_id = call.arg<std::string>("pluginId");
  if (!plugin_id) return call.refuse(plugin_id.error());
  auto release_id = call.arg<std::string>("releaseId");
  if (!release_id) return call.refuse(release_id.error());
  run_task(call, [=](std::stop_token stop) -> Result<std::string> {
    auto client = manager_catalog::build_catalog_http_client();
    if (!client) return fail(std::move(client.error()));
    // This is the same load that the install and the import run. Those commands take the two ids
    // and load the release again, so they do not rely on a preview shown earlier.
    auto preview = manager_catalog::load_catalog_release(*client, state->db, *plugin_id, *release_id, stop);
    if (!preview) return fail(std::move(preview.error()));
    return json::write(*preview);
  });
}

void get_manager_plugin_display(CommandCall& call) {
  auto release_id = call.arg<std::string>("releaseId");
  if (!release_id) return call.refuse(release_id.error());
  run_task(call, [=](std::stop_token stop) -> Result<std::string> {
    auto client = manager_catalog::build_catalog_http_client();
    if (!client) return fail(std::move(client.error()));
    auto texts = manager_catalog::fetch_catalog_release_files(*client, *release_id, stop);
    if (!texts) return fail(std::move(texts.error()));
    // The adapter is read before the skill text because its slug is needed to check that text. The
    // parsed skill is used only for its success or failure; the description below is read from the
    // raw markdown.
    auto adapter = records::read_game_adapter(texts->adapter_json);
    if (!adapter) return fail(std::move(adapter.error()));
    if (auto valid = adapters::validate_adapter_manifest(*adapter); !valid) return fail(std::move(valid.error()));
    if (auto skill = adapters::parse_skill_markdown(texts->skill_markdown, adapter->slug); !skill) {
      return fail(std::move(skill.error()));
    }
    auto description = agent::read_publication_intro_from_skill(texts->skill_markdown);
    // The answer is null only when there is neither a description nor a cover. With a cover and no
    // description, the record carries an empty description beside the cover address.
    if (!description && !adapter->cover_url) return std::string("null");
    return json::write(records::CatalogDisplay{description.value_or(""), adapter->cover_url});
  });
}

void install_manager_plugin(CommandCall& call) {
  run_catalog_release_step(
      call,
      [](const AppState& state, const records::CatalogPreview& preview) -> Result<std::string> {
        if (auto done = manager_catalog::install_catalog_preview(transaction_context(state), preview); !done) {
          return fail(std::move(done.error()));
        }
        // The install has nothing to report, but the reply must still be JSON, so success is the
        // text null and not an empty string.
        return std::string("null");
      },
      "安装云插件失败");
}

void prepare_manager_plugin_import(CommandCall& call) {
  run_catalog_release_step(
      call,
      [](const AppState& state, const records::CatalogPreview& preview) -> Result<std::string> {
        // Unlike the install, this step has a result to hand back: the draft made from the
        // preview, which is written out for the caller.
        auto draft = manager_catalog::import_catalog_preview(transaction_context(state), preview);
        if (!draft) return fail(std::move(draft.error()));
        return json::write(*draft);
      },
      "准备云插件草稿失败");
}

}  // namespace vlm::app::glue
