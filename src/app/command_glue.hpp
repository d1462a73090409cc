// The glue of each command: takes the managed states, reads the arguments in the table's order,
// runs the owner's body and answers. Private to the dispatcher.
#pragma once

#include "app/command_call.hpp"

namespace vlm::app::glue {

// Settings, composer, onboarding and credentials.
void get_settings(CommandCall& call);
// Has the signature shared by the glue here, which lets the table hold it as a CommandGlue
// pointer. Nothing is returned: the outcome leaves through the call object.
void set_settings(CommandCall& call);
void get_composer_preferences(CommandCall& call);
void set_composer_preferences(CommandCall& call);
// Its table row is Sync, so the answer is due before the dispatcher returns, and long work here
// would hold that thread up.
void start_onboarding(CommandCall& call);
// Sync as well, unlike the settings, composer and credential commands around it, whose rows are
// Async.
void set_onboarding_completed(CommandCall& call);
void set_secret(CommandCall& call);

// Locale.
void get_app_locale(CommandCall& call);
void set_app_locale(CommandCall& call);
// A command name of its own beside get_app_locale, with its own row and glue; both are Sync, as
// are the two setters.
void get_mod_organization_locale(CommandCall& call);
void set_mod_organization_locale(CommandCall& call);
void list_mod_tags(CommandCall& call);
void save_mod_tag(CommandCall& call);
void delete_mod_tag(CommandCall& call);
// A success queues "mod_tags_updated"; save_mod_tag and delete_mod_tag have no usage event.
void set_mod_tags(CommandCall& call);
void list_mod_library(CommandCall& call);
void bind_mod_library_entry(CommandCall& call);
void remove_managed_mod(CommandCall& call);
void register_imported_mod(CommandCall& call);
void set_skill_enabled(CommandCall& call);
void list_skills(CommandCall& call);
void get_skill(CommandCall& call);
void plan_install_skill(CommandCall& call);
void plan_uninstall_skill(CommandCall& call);

// Data root and start-up.
void migrate_storage(CommandCall& call);
void get_bootstrap_state(CommandCall& call);

// Safe file reads.
void read_file(CommandCall& call);
void read_dir(CommandCall& call);
void read_dir_page(CommandCall& call);

// Finding games.
void identify_game(CommandCall& call);
void scan_games(CommandCall& call);
// Game diagnostics.
void read_logs(CommandCall& call);
void diagnose_game(CommandCall& call);

// The maker platform's catalog of manager plug-ins.
void list_manager_plugin_games(CommandCall& call);
void preview_manager_plugin(CommandCall& call);
void get_manager_plugin_display(CommandCall& call);
// Queues "plugin_installed" after a success. A refusal, for instance over a missing argument,
// queues nothing.
void install_manager_plugin(CommandCall& call);
void prepare_manager_plugin_import(CommandCall& call);

// Registered games.
void register_game(CommandCall& call);
void list_games(CommandCall& call);
void get_game(CommandCall& call);
void list_user_roots(CommandCall& call);
void list_user_root_choices(CommandCall& call);

// Online identity.
void preview_game_identity(CommandCall& call);
void search_game_identity(CommandCall& call);
// Shares the event "game_registered" with register_game, so the event alone does not tell which of
// the two commands ran.
void confirm_game_identity(CommandCall& call);

// Acting on a registered game.
void launch_game(CommandCall& call);
void open_game_location(CommandCall& call);
void list_game_conflicts(CommandCall& call);
void resolve_game_conflict(CommandCall& call);
void remove_game(CommandCall& call);
void update_game(CommandCall& call);
void set_game_adapter(CommandCall& call);
void remove_game_adapter(CommandCall& call);
void register_user_root(CommandCall& call);

// Adapter packages.
void list_plugins(CommandCall& call);
void get_game_adapter(CommandCall& call);
void write_plugin_draft(CommandCall& call);
void list_plugin_drafts(CommandCall& call);
void validate_plugin(CommandCall& call);
void delete_plugin_draft(CommandCall& call);
// Its row names no usage event, unlike that of install_manager_plugin, so a success here queues
// nothing.
void install_plugin(CommandCall& call);
void set_plugin_enabled(CommandCall& call);
void remove_installed_plugin(CommandCall& call);

// Adapter package publications.
void get_plugin_publication(CommandCall& call);
void list_plugin_publications(CommandCall& call);
void reconcile_plugin_publication(CommandCall& call);
void get_manager_publication(CommandCall& call);
void list_manager_publications(CommandCall& call);
void prepare_auto_manager_publication(CommandCall& call);
void publish_manager_publication(CommandCall& call);
void reconcile_manager_publication(CommandCall& call);
void list_my_manager_plugins(CommandCall& call);

// File transactions.
void plan_file_ops(CommandCall& call);
void get_file_plan(CommandCall& call);
void apply_plan(CommandCall& call);
// The one command of this group with a usage event, "transaction_rolled_back"; a successful
// apply_plan queues none.
void rollback_transaction(CommandCall& call);

// Agent conversations and turns.
void list_agent_models(CommandCall& call);
void get_agent_model_metadata(CommandCall& call);
// The event "agent_turn_accepted" is tied to the successful answer of this call, whatever work
// goes on after that answer.
void start_turn(CommandCall& call);
// Has an event of its own, "agent_turn_restart_accepted", so restarts can be told from first
// starts.
void restart_turn(CommandCall& call);
// An Async row, while the cancel commands for attachments, downloads and dependency graphs are
// Sync.
void cancel_turn(CommandCall& call);
void respond_approval(CommandCall& call);
void replay_agent_events(CommandCall& call);
void create_conversation(CommandCall& call);
void get_conversation(CommandCall& call);
void list_conversations(CommandCall& call);
void rename_conversation(CommandCall& call);
void set_conversation_pinned(CommandCall& call);
void archive_conversation(CommandCall& call);
void set_conversation_permission(CommandCall& call);
void set_conversation_workspace(CommandCall& call);
void delete_conversation(CommandCall& call);
// Snapshots and the trash.
void snapshot_create(CommandCall& call);
void list_snapshots(CommandCall& call);
void restore_snapshot(CommandCall& call);
void trash_paths(CommandCall& call);
void list_trash(CommandCall& call);
// The table repeats this spelling as a string, and the string is what a caller has to send.
// Renaming the function alone leaves the command name as it was.
void gtxnd_aynon(CommandCall& call);
void restore_trash(CommandCall& call);
// Local archive imports.
void plan_import_archive(CommandCall& call);
// Mod installs.
void plan_install(CommandCall& call);
void list_installs(CommandCall& call);
void inspect_install(CommandCall& call);
void plan_uninstall(CommandCall& call);
// Downloads.
void download_mod(CommandCall& call);

// Chat attachments.
void begin_agent_attachment(CommandCall& call);
void cancel_agent_attachment(CommandCall& call);
// The Async one of the three attachment commands: begin and cancel answer before the dispatcher
// returns, this one from a task on the runtime.
void convert_agent_attachment(CommandCall& call);
void list_downloads(CommandCall& call);
// Sync, while download_mod and list_downloads are Async, so a cancel is answered without a runtime
// task of its own.
void cancel_download(CommandCall& call);
// Mod installation.
void preview_fomod(CommandCall& call);
void check_modrinth_dependencies(CommandCall& call);
void review_modrinth_dependency_graph(CommandCall& call);
// Mod sources.
void search_mods(CommandCall& call);
void resolve_mod(CommandCall& call);
void list_mod_versions(CommandCall& call);
void resolve_modrinth_dependency_graph(CommandCall& call);
// Sync, while resolve_modrinth_dependency_graph runs as a task. The two may overlap, so state they
// share has to bear use from both sides.
void cancel_modrinth_dependency_graph(CommandCall& call);
// The local MCP server.
void mcp_server_start(CommandCall& call);
void mcp_server_stop(CommandCall& call);
void mcp_server_status(CommandCall& call);
// Sync, like check_app_update after it, although the MCP server commands just above are Async.
void get_app_update_status(CommandCall& call);
void check_app_update(CommandCall& call);
// Outside MCP servers and their live connections.
void mcp_list(CommandCall& call);
void mcp_credential_status(CommandCall& call);
void mcp_create(CommandCall& call);
void mcp_update(CommandCall& call);
void mcp_remove(CommandCall& call);
void mcp_connect(CommandCall& call);
void mcp_disconnect(CommandCall& call);
void mcp_connections(CommandCall& call);
// Like the other MCP commands, local server and outside servers alike, this is an Async row
// without a usage event.
void mcp_startup_requests(CommandCall& call);

}  // namespace vlm::app::glue
