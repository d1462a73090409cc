// The statement texts of manager.db's schema. Every statement is create-if-not-exists, so each
// text can run again on a database that already holds its objects.
#pragma once

#include <array>
#include <string_view>

namespace vlm::schema {

// The base schema, in creation order: games, library and installs; file transactions, trash and
// snapshots; plug-ins, skills, drafts and deployments; MCP servers, conversations and the agent.
extern const std::string_view kGamesLibraryInstalls;
extern const std::string_view kFileTransactionsTrashSnapshots;
extern const std::string_view kPluginsSkillsDrafts;
extern const std::string_view kMcpConversationsAgent;

inline constexpr std::array<const std::string_view*, 4> kBaseSchema = {
    &kGamesLibraryInstalls, &kFileTransactionsTrashSnapshots, &kPluginsSkillsDrafts, &kMcpConversationsAgent};

// Objects that the versioned steps create, because older tables lacked the columns they use.
extern const std::string_view kMcpServersPluginSlugIndex;
extern const std::string_view kMessageCheckpointIndexesAndTriggers;

// Tables that came after the versioned steps, created on every open.
extern const std::string_view kSkillsDeployments;
extern const std::string_view kPluginPublications;
extern const std::string_view kManagerPublications;
extern const std::string_view kGameIdentitySearches;
// The path keys of the installs' files, kept by triggers on installs, and the statement that
// fills them from the installs already there when the table is new.
extern const std::string_view kInstallPathKeys;
extern const std::string_view kFillInstallPathKeys;
extern const std::string_view kInstallLookupIndexes;
extern const std::string_view kTransactionLookupIndexes;

}  // namespace vlm::schema
