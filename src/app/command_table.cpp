/*
 * Binds the front end's command names to the glue functions that serve them, together with the
 * mode each runs in and the usage event that follows a success. The whole binding is one constant
 * array, so there is no registration step to call first, and lookups from several threads share
 * nothing that changes. find_command takes a name to its entry, and from there the caller has the
 * glue to run on a CommandCall and the event text that the CommandCall constructor accepts.
 * command_table hands out the same entries for code that has to walk them all.
 */
#include "app/command_table.hpp"

#include <array>

#include "app/command_glue.hpp"

namespace vlm::app {
namespace {

using enum CommandMode;

// The element count is deduced from the list, so a new row needs no size changed elsewhere. Fields
// are given by position: name, mode, glue, usage event. A final {} is an empty view, which
// CommandCall takes as no event. The glue functions have one common type, so the compiler cannot
// notice a row that pairs a name with the wrong function; compare the two spellings when adding
// one. For example, the launch_game row runs glue::launch_game as Async and queues
// "game_launch_requested" after a success. Being constexpr, the array can hold only constants,
// here literals and function addresses.
constexpr std::array kCommands = {
    // Data root, settings, locale and credentials.
    CommandEntry{"set_onboarding_completed", Sync, glue::set_onboarding_completed, {}},
    CommandEntry{"start_onboarding", Sync, glue::start_onboarding, {}},
    CommandEntry{"set_app_locale", Sync, glue::set_app_locale, {}},
    CommandEntry{"get_app_locale", Sync, glue::get_app_locale, {}},
    CommandEntry{"migrate_storage", Async, glue::migrate_storage, {}},
    CommandEntry{"set_secret", Async, glue::set_secret, {}},
    CommandEntry{"set_composer_preferences", Async, glue::set_composer_preferences, {}},
    CommandEntry{"get_composer_preferences", Async, glue::get_composer_preferences, {}},
    CommandEntry{"set_settings", Async, glue::set_settings, {}},
    CommandEntry{"get_settings", Async, glue::get_settings, {}},
    // Start-up.
    CommandEntry{"get_bootstrap_state", Async, glue::get_bootstrap_state, {}},
    // Self-update.
    CommandEntry{"get_app_update_status", Sync, glue::get_app_update_status, {}},
    CommandEntry{"check_app_update", Sync, glue::check_app_update, {}},
    // Safe file access.
    CommandEntry{"read_file", Async, glue::read_file, {}},
    CommandEntry{"read_dir", Async, glue::read_dir, {}},
    CommandEntry{"read_dir_page", Async, glue::read_dir_page, {}},
    // Finding games.
    CommandEntry{"identify_game", Async, glue::identify_game, {}},
    CommandEntry{"scan_games", Async, glue::scan_games, {}},
    // Game diagnostics.
    CommandEntry{"read_logs", Async, glue::read_logs, {}},
    CommandEntry{"diagnose_game", Async, glue::diagnose_game, {}},
    // Registered games.
    CommandEntry{"register_game", Async, glue::register_game, "game_registered"},
    CommandEntry{"list_games", Async, glue::list_games, {}},
    CommandEntry{"get_game", Async, glue::get_game, {}},
    CommandEntry{"list_user_roots", Async, glue::list_user_roots, {}},
    CommandEntry{"register_user_root", Async, glue::register_user_root, {}},
    CommandEntry{"list_user_root_choices", Async, glue::list_user_root_choices, {}},
    CommandEntry{"preview_game_identity", Async, glue::preview_game_identity, {}},
    CommandEntry{"search_game_identity", Async, glue::search_game_identity, {}},
    CommandEntry{"confirm_game_identity", Async, glue::confirm_game_identity, "game_registered"},
    CommandEntry{"launch_game", Async, glue::launch_game, "game_launch_requested"},
    CommandEntry{"open_game_location", Async, glue::open_game_location, {}},
    CommandEntry{"list_game_conflicts", Async, glue::list_game_conflicts, {}},
    CommandEntry{"resolve_game_conflict", Async, glue::resolve_game_conflict, {}},
    CommandEntry{"remove_game", Async, glue::remove_game, {}},
    CommandEntry{"update_game", Async, glue::update_game, {}},
    CommandEntry{"set_game_adapter", Async, glue::set_game_adapter, {}},
    CommandEntry{"remove_game_adapter", Async, glue::remove_game_adapter, {}},
    CommandEntry{"list_plugins", Async, glue::list_plugins, {}},
    CommandEntry{"get_game_adapter", Async, glue::get_game_adapter, {}},
    CommandEntry{"write_plugin_draft", Async, glue::write_plugin_draft, {}},
    CommandEntry{"list_plugin_drafts", Async, glue::list_plugin_drafts, {}},
    CommandEntry{"validate_plugin", Async, glue::validate_plugin, {}},
    CommandEntry{"delete_plugin_draft", Async, glue::delete_plugin_draft, {}},
    CommandEntry{"install_plugin", Async, glue::install_plugin, {}},
    CommandEntry{"set_plugin_enabled", Async, glue::set_plugin_enabled, {}},
    CommandEntry{"remove_installed_plugin", Async, glue::remove_installed_plugin, {}},
    // Adapter package publications.
    CommandEntry{"get_plugin_publication", Async, glue::get_plugin_publication, {}},
    CommandEntry{"list_plugin_publications", Async, glue::list_plugin_publications, {}},
    CommandEntry{"reconcile_plugin_publication", Async, glue::reconcile_plugin_publication, {}},
    // Manager plug-in publications.
    CommandEntry{"get_manager_publication", Async, glue::get_manager_publication, {}},
    CommandEntry{"list_manager_publications", Async, glue::list_manager_publications, {}},
    CommandEntry{"prepare_auto_manager_publication", Async, glue::prepare_auto_manager_publication, {}},
    CommandEntry{"publish_manager_publication", Async, glue::publish_manager_publication, {}},
    CommandEntry{"reconcile_manager_publication", Async, glue::reconcile_manager_publication, {}},
    CommandEntry{"list_my_manager_plugins", Async, glue::list_my_manager_plugins, {}},
    // The maker platform's catalog of manager plug-ins.
    CommandEntry{"list_manager_plugin_games", Async, glue::list_manager_plugin_games, {}},
    CommandEntry{"preview_manager_plugin", Async, glue::preview_manager_plugin, {}},
    CommandEntry{"get_manager_plugin_display", Async, glue::get_manager_plugin_display, {}},
    CommandEntry{"install_manager_plugin", Async, glue::install_manager_plugin, "plugin_installed"},
    CommandEntry{"prepare_manager_plugin_import", Async, glue::prepare_manager_plugin_import, {}},
    // File transactions, snapshots and trash.
    CommandEntry{"apply_plan", Async, glue::apply_plan, {}},
    CommandEntry{"get_file_plan", Async, glue::get_file_plan, {}},
    CommandEntry{"plan_file_ops", Async, glue::plan_file_ops, {}},
    CommandEntry{"rollback_transaction", Async, glue::rollback_transaction, "transaction_rolled_back"},
    // Local archive imports.
    CommandEntry{"plan_import_archive", Async, glue::plan_import_archive, {}},
    // Model services.
    CommandEntry{"list_agent_models", Async, glue::list_agent_models, {}},
    CommandEntry{"get_agent_model_metadata", Async, glue::get_agent_model_metadata, {}},
    // Agent conversations and turns.
    CommandEntry{"start_turn", Async, glue::start_turn, "agent_turn_accepted"},
    CommandEntry{"restart_turn", Async, glue::restart_turn, "agent_turn_restart_accepted"},
    CommandEntry{"cancel_turn", Async, glue::cancel_turn, {}},
    CommandEntry{"respond_approval", Async, glue::respond_approval, {}},
    CommandEntry{"replay_agent_events", Async, glue::replay_agent_events, {}},
    // Chat attachments.
    CommandEntry{"begin_agent_attachment", Sync, glue::begin_agent_attachment, {}},
    CommandEntry{"cancel_agent_attachment", Sync, glue::cancel_agent_attachment, {}},
    CommandEntry{"convert_agent_attachment", Async, glue::convert_agent_attachment, {}},
    CommandEntry{"create_conversation", Async, glue::create_conversation, {}},
    CommandEntry{"get_conversation", Async, glue::get_conversation, {}},
    CommandEntry{"list_conversations", Async, glue::list_conversations, {}},
    CommandEntry{"rename_conversation", Async, glue::rename_conversation, {}},
    CommandEntry{"set_conversation_pinned", Async, glue::set_conversation_pinned, {}},
    CommandEntry{"archive_conversation", Async, glue::archive_conversation, {}},
    CommandEntry{"set_conversation_permission", Async, glue::set_conversation_permission, {}},
    CommandEntry{"set_conversation_workspace", Async, glue::set_conversation_workspace, {}},
    CommandEntry{"delete_conversation", Async, glue::delete_conversation, {}},
    CommandEntry{"snapshot_create", Async, glue::snapshot_create, {}},
    CommandEntry{"list_snapshots", Async, glue::list_snapshots, {}},
    CommandEntry{"restore_snapshot", Async, glue::restore_snapshot, {}},
    CommandEntry{"trash_paths", Async, glue::trash_paths, {}},
    CommandEntry{"list_trash", Async, glue::list_trash, {}},
    CommandEntry{"gtxnd_aynon", Async, glue::gtxnd_aynon, {}},
    CommandEntry{"restore_trash", Async, glue::restore_trash, {}},
    // Downloads.
    CommandEntry{"download_mod", Async, glue::download_mod, {}},
    CommandEntry{"list_downloads", Async, glue::list_downloads, {}},
    CommandEntry{"cancel_download", Sync, glue::cancel_download, {}},
    // Mod installation.
    CommandEntry{"plan_install", Async, glue::plan_install, {}},
    CommandEntry{"list_installs", Async, glue::list_installs, {}},
    CommandEntry{"inspect_install", Async, glue::inspect_install, {}},
    CommandEntry{"plan_uninstall", Async, glue::plan_uninstall, {}},
    CommandEntry{"preview_fomod", Async, glue::preview_fomod, {}},
    CommandEntry{"check_modrinth_dependencies", Async, glue::check_modrinth_dependencies, {}},
    CommandEntry{"review_modrinth_dependency_graph", Async, glue::review_modrinth_dependency_graph, {}},
    // Mod sources.
    CommandEntry{"search_mods", Async, glue::search_mods, {}},
    CommandEntry{"resolve_mod", Async, glue::resolve_mod, {}},
    CommandEntry{"list_mod_versions", Async, glue::list_mod_versions, {}},
    CommandEntry{"resolve_modrinth_dependency_graph", Async, glue::resolve_modrinth_dependency_graph, {}},
    CommandEntry{"cancel_modrinth_dependency_graph", Sync, glue::cancel_modrinth_dependency_graph, {}},
    // Mod library and organisation (the organiser's older names for the application locale).
    CommandEntry{"set_mod_organization_locale", Sync, glue::set_mod_organization_locale, {}},
    CommandEntry{"get_mod_organization_locale", Sync, glue::get_mod_organization_locale, {}},
    CommandEntry{"list_mod_tags", Async, glue::list_mod_tags, {}},
    CommandEntry{"save_mod_tag", Async, glue::save_mod_tag, {}},
    CommandEntry{"delete_mod_tag", Async, glue::delete_mod_tag, {}},
    CommandEntry{"set_mod_tags", Async, glue::set_mod_tags, "mod_tags_updated"},
    CommandEntry{"list_mod_library", Async, glue::list_mod_library, {}},
    CommandEntry{"bind_mod_library_entry", Async, glue::bind_mod_library_entry, {}},
    CommandEntry{"remove_managed_mod", Async, glue::remove_managed_mod, {}},
    CommandEntry{"register_imported_mod", Async, glue::register_imported_mod, {}},
    CommandEntry{"set_skill_enabled", Async, glue::set_skill_enabled, {}},
    CommandEntry{"list_skills", Async, glue::list_skills, {}},
    CommandEntry{"get_skill", Async, glue::get_skill, {}},
    CommandEntry{"plan_install_skill", Async, glue::plan_install_skill, {}},
    CommandEntry{"plan_uninstall_skill", Async, glue::plan_uninstall_skill, {}},
    // The local MCP server.
    CommandEntry{"mcp_server_start", Async, glue::mcp_server_start, {}},
    CommandEntry{"mcp_server_stop", Async, glue::mcp_server_stop, {}},
    CommandEntry{"mcp_server_status", Async, glue::mcp_server_status, {}},
    // Outside MCP servers.
    CommandEntry{"mcp_list", Async, glue::mcp_list, {}},
    CommandEntry{"mcp_credential_status", Async, glue::mcp_credential_status, {}},
    CommandEntry{"mcp_create", Async, glue::mcp_create, {}},
    CommandEntry{"mcp_update", Async, glue::mcp_update, {}},
    CommandEntry{"mcp_remove", Async, glue::mcp_remove, {}},
    CommandEntry{"mcp_connect", Async, glue::mcp_connect, {}},
    CommandEntry{"mcp_disconnect", Async, glue::mcp_disconnect, {}},
    CommandEntry{"mcp_connections", Async, glue::mcp_connections, {}},
    CommandEntry{"mcp_startup_requests", Async, glue::mcp_startup_requests, {}},
};

}  // namespace

// The span looks straight at kCommands without copying it. The array has static storage, so the
// span and the views inside its entries stay valid until the program ends, and the const element
// type keeps callers from changing a row. Entries come in source order, which is grouped by
// subject and not sorted by name: a caller that wants a binary search or an alphabetical list has
// to sort a copy of its own.
std::span<const CommandEntry> command_table() { return kCommands; }

// The result points into kCommands, so it stays valid for the whole run and must not be freed. The
// argument is only read during the call and may be a view of a temporary. Callers have to test for
// nullptr before they read the mode or call the glue. For example, "get_game" finds its row, while
// "Get_game" has the right length but differs in its first byte, and "get_games" is one byte too
// long, so both give nullptr.
const CommandEntry* find_command(std::string_view name) {
  // Entries are taken by reference because the address of the match is returned; a copy made by
  // the loop would be gone by then and leave the caller a dangling pointer. The first match ends
  // the walk, so if two rows bore the same name, the later one would still show up in
  // command_table() but could not be reached from here. An unknown name costs a walk over the
  // whole array, which grows with each row added.
  for (const auto& entry : kCommands) {
    // The lengths are compared first, so most rows fall away without a look at their bytes, and a
    // name that is only the start of another cannot match it. Searching for "get_game", 8 bytes,
    // passes over "read_dir_page" with its 13 on length alone, while "read_dir", also 8, goes on
    // to the byte comparison and fails there. A trailing space or zero byte counts towards the
    // length and so prevents a match.
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  // Reached when no row matched, which includes an empty name, since no row has one. An unknown
  // command is an ordinary result here: nothing is thrown, and what to tell the page about it is
  // left to the caller.
  return nullptr;
}

}  // namespace vlm::app
