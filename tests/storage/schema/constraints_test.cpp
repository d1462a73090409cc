// The keys, checks, views and triggers of manager.db do what every writer relies on: a table of
// cases, each run on a new database.
#include <gtest/gtest.h>

#include "storage/db/manager_db.hpp"
#include "storage/schema/schema_support.hpp"
#include "storage/schema/open.hpp"

namespace vlm::schema {
namespace {

using db::ManagerDb;
using vlm::testing::ScopedEnv;
using vlm::testing::TempDir;

// Rows most cases start from.
constexpr std::string_view kSeed = R"sql(
INSERT INTO games(id, name, slug, root_path, created_at, updated_at) VALUES
  ('g1', 'Skyrim', 'skyrim', '/games/skyrim', 't', 't'),
  ('g2', 'Fallout', 'fallout', '/games/fallout', 't', 't');
INSERT INTO installs(id, game_id, name, installed_at, updated_at) VALUES
  ('i1', 'g1', 'SkyUI', 't', 't'), ('i2', 'g1', 'SkyUI 2', 't', 't');
INSERT INTO file_transactions(id, kind, status, plan_json, created_at) VALUES
  ('t1', 'install', 'committed', '{}', 't'), ('t2', 'install', 'planned', '{}', 't'),
  ('t3', 'restore', 'committed', '{}', 't');
INSERT INTO trash_items(id, original_path, trash_path, created_at) VALUES ('trash1', '/a', '/trash/a', 't');
INSERT INTO plugins(slug, name, game_name, version, source, install_path, adapter_json, created_at, updated_at)
  VALUES ('skyrim', 'Skyrim', 'Skyrim', '1.0.0', 'external', '/plugins/skyrim', '{}', 't', 't');
INSERT INTO plugin_drafts(id, slug, path, write_transaction_id, created_at) VALUES ('d1', 'a', '/drafts/a', 't1', 't');
INSERT INTO conversations(id, created_at, updated_at) VALUES ('c1', 't', 't');
)sql";

// A conversation whose summary covers its messages up to m5.
constexpr std::string_view kCheckpoint = R"sql(
INSERT INTO messages(id, conversation_id, role, content, created_at) VALUES
  ('m1', 'c1', 'user', 'one', 't'), ('m2', 'c1', 'assistant', 'two', 't'), ('m3', 'c1', 'user', 'three', 't'),
  ('m4', 'c1', 'assistant', 'four', 't'), ('m5', 'c1', 'user', 'five', 't'), ('m6', 'c1', 'assistant', 'six', 't'),
  ('m7', 'c1', 'user', 'seven', 't');
UPDATE conversations SET task_summary = 'summary', context_summary_through_message_id = 'm5' WHERE id = 'c1';
)sql";
// Read back by the cases that edit or delete messages of c1. Expected text is "summary|m5" when
// the summary survives and "NULL|NULL" when it is dropped; both columns are read so that a summary
// cleared without its checkpoint id, or the reverse, also fails. With the checkpoint at m5, a
// changed content on m3, a changed role on m5 or a new tool_calls_json on m2 clears the pair.
// Rewriting m3 with the values it already has, setting token_count on m1, or touching m6 or m7
// leaves it alone.
constexpr std::string_view kCheckpointState =
    "SELECT task_summary, context_summary_through_message_id FROM conversations WHERE id='c1'";

// Parent row for the library entries, whose category_key is 'armor'. The unknown-category case
// leaves this setup out and inserts an entry with a project, a version and the state 'pending', as
// the accepted entry has, so the absent category is what gets it refused.
constexpr std::string_view kLibraryCategory = "INSERT INTO mod_library_categories VALUES ('armor', 'Armor');";
// Stops after VALUES so that a case appends just its tuple, 17 values in this column order. It is
// a std::string because the rows join it to a literal with +, which string_view does not offer. It
// is built at run time during start-up, so it must stay defined above kCases in this file:
// namespace-scope objects of one file are initialised in order of definition, and the table reads
// it while being built.
const std::string kLibraryEntry =
    "INSERT INTO mod_library_entries(id, category_key, game_name, game_name_key, name, filename,"
    " archive_relative_path, payload_relative_path, size, sha256, source_id, project_id, version_id, version,"
    " integrity_verified, created_at, state) VALUES ";

// One row of the table, filled by position, so the order of the fields is part of every row below.
// A new field belongs at the end with a default; put in the middle, it would shift the values that
// follow it.
struct Case {
  std::string name;
  // May hold several statements, since it goes through execute_batch, and may be empty. Keep the
  // closing semicolon: some rows join pieces, such as an insert for c2 followed by kCheckpoint,
  // and the pieces must still parse as separate statements. It has to succeed even in a case that
  // expects a refusal.
  std::string setup;   // run after the seed
  // The statement under test, run with execute and not as a batch, so that its own result is what
  // `succeeds` is compared with. Anything that merely prepares rows belongs in `setup`.
  std::string action;  // one statement
  // False means the action must fail with a database error. The test looks at the kind of error
  // and not at which constraint raised it, so a refusal row should be valid in all but the one
  // value it is about. For example, the entry refused for its project has 'p1' with a NULL
  // version, while its size, state and category are acceptable.
  bool succeeds;
  // Left empty when the outcome of the action says enough, as in the refusal rows; the test then
  // runs no query.
  std::string check = {};  // a query whose first row, read as text, must equal `expected`
  // Columns are joined by '|' and NULL reads as "NULL", while the '/' in many values comes from
  // the query itself. Deleting i1 expects "0/0/0/1": its organisation, tag link and job are gone,
  // but the tag stays because it belongs to the game. In SQL, joining NULL with || makes the whole
  // text NULL, which is why nullable columns such as category go through quote() in the query for
  // a new conversation.
  std::string expected = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case. Without it a parameter would be printed as a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Rows do not see each other's data, so ids such as 'tag1', 'c2' or 'p1' can be reused freely. The
// deployment rows rely on generation counting across slugs in insertion order: dep1, dep2 and
// other get 1, 2 and 3. A removal of slug a with last_deployment_id 'dep2' and removed=1 retires
// the first two and leaves "other:3". If dep3 of slug a is inserted after such a removal, it is
// active again as "dep3:3". Without removed=1 the removal hides nothing, and "dep1,dep2" stay
// active.
const Case kCases[] = {
    // games, library and installs
    {"SecondGameInTheSameFolderIsRefused", "",
     "INSERT INTO games(id, name, slug, root_path, created_at, updated_at) VALUES ('g3','x','x','/games/skyrim','t','t')",
     false},
    {"DeletingAGameDeletesItsTagsAndRemovedItems",
     "INSERT INTO mod_tags VALUES ('tag1','g1','Armor','armor','#112233');"
     "INSERT INTO removed_mod_items VALUES ('g1','install','i1'), ('g1','archive','e1');",
     "DELETE FROM games WHERE id='g1'", true,
     "SELECT (SELECT count(*) FROM mod_tags) || '/' || (SELECT count(*) FROM removed_mod_items)", "0/0"},
    {"DeletingAGameIsRefusedWhileAUserRootPointsAtIt", "INSERT INTO game_user_roots VALUES ('g1','saves','/saves','t');",
     "DELETE FROM games WHERE id='g1'", false},
    {"DeletingAnInstallDeletesItsOrganisationTagsAndJob",
     "INSERT INTO mod_tags VALUES ('tag1','g1','Armor','armor','#112233');"
     "INSERT INTO install_organizations(install_id) VALUES ('i1');"
     "INSERT INTO install_mod_tags VALUES ('i1','tag1');"
     "INSERT INTO mod_organization_jobs(install_id, locale) VALUES ('i1','en');",
     "DELETE FROM installs WHERE id='i1'", true,
     "SELECT (SELECT count(*) FROM install_organizations) || '/' || (SELECT count(*) FROM install_mod_tags) || '/' ||"
     " (SELECT count(*) FROM mod_organization_jobs) || '/' || (SELECT count(*) FROM mod_tags)",
     "0/0/0/1"},
    {"DeletingATagDeletesItsInstallTags",
     "INSERT INTO mod_tags VALUES ('tag1','g1','Armor','armor','#112233');"
     "INSERT INTO install_organizations(install_id) VALUES ('i1');"
     "INSERT INTO install_mod_tags VALUES ('i1','tag1');",
     "DELETE FROM mod_tags WHERE id='tag1'", true, "SELECT count(*) FROM install_mod_tags", "0"},
    {"DeletingAnInstallIsRefusedWhileAMissingRemovalRecordsIt", "INSERT INTO install_missing_removals VALUES ('i1','t');",
     "DELETE FROM installs WHERE id='i1'", false},
    {"DeletingAnInstallIsRefusedWhileAReplacementNamesIt", "INSERT INTO install_replacements VALUES ('t1','i1','i2');",
     "DELETE FROM installs WHERE id='i2'", false},
    {"AReplacementOfAnInstallByItselfIsRefused", "", "INSERT INTO install_replacements VALUES ('t1','i1','i1')", false},
    {"TwoTagsOfOneGameWithTheSameKeyAreRefused", "INSERT INTO mod_tags VALUES ('tag1','g1','Armor','armor','#112233');",
     "INSERT INTO mod_tags VALUES ('tag2','g1','ARMOR','armor','#445566')", false},
    {"TheSameTagKeyInAnotherGameIsAccepted", "INSERT INTO mod_tags VALUES ('tag1','g1','Armor','armor','#112233');",
     "INSERT INTO mod_tags VALUES ('tag2','g2','Armor','armor','#445566')", true, "SELECT count(*) FROM mod_tags", "2"},
    {"ALibraryEntryWithAProjectButNoVersionIsRefused", std::string(kLibraryCategory),
     kLibraryEntry + "('e1','armor','Skyrim','skyrim','x','x.zip','a/x.zip','a/x',1,'aa','s','p1',NULL,'1',1,'t','ready')",
     false},
    {"ALibraryEntryWithANegativeSizeIsRefused", std::string(kLibraryCategory),
     kLibraryEntry + "('e1','armor','Skyrim','skyrim','x','x.zip','a/x.zip','a/x',-1,'aa','s',NULL,NULL,'1',1,'t','ready')",
     false},
    {"ALibraryEntryInAnUnknownStateIsRefused", std::string(kLibraryCategory),
     kLibraryEntry + "('e1','armor','Skyrim','skyrim','x','x.zip','a/x.zip','a/x',1,'aa','s',NULL,NULL,'1',1,'t','done')",
     false},
    {"ALibraryEntryInAnUnknownCategoryIsRefused", "",
     kLibraryEntry + "('e1','armor','Skyrim','skyrim','x','x.zip','a/x.zip','a/x',1,'aa','s','p1','v1','1',1,'t','pending')",
     false},
    {"ACompleteLibraryEntryIsAccepted", std::string(kLibraryCategory),
     kLibraryEntry + "('e1','armor','Skyrim','skyrim','x','x.zip','a/x.zip','a/x',0,'aa','s','p1','v1','1',1,'t','pending')",
     true, "SELECT count(*) FROM mod_library_entries", "1"},
    {"AnOrganisationJobInAnUnknownStateIsRefused", "",
     "INSERT INTO mod_organization_jobs(install_id, locale, status) VALUES ('i1','en','running')", false},
    {"ARemovedItemOfAnUnknownKindIsRefused", "", "INSERT INTO removed_mod_items VALUES ('g1','mod','i1')", false},
    {"AnInstallTransactionOfAnUnknownActionIsRefused", "",
     "INSERT INTO install_transactions VALUES ('i1','t1','update','t')", false},
    {"ANewInstallTakesItsDefaults", "",
     "INSERT INTO installs(id, game_id, name, installed_at, updated_at) VALUES ('i3','g1','x','t','t')", true,
     "SELECT source || '/' || status || '/' || files_json || '/' || metadata_json FROM installs WHERE id='i3'",
     "local/enabled/[]/{}"},
    // file transactions, trash and snapshots
    {"DeletingAFileTransactionDeletesItsEntriesJournalAndImport",
     "INSERT INTO file_transaction_entries(transaction_id, seq, op, dst) VALUES ('t2', 0, 'copy', '/x');"
     "INSERT INTO file_transaction_journal VALUES ('t2', 0, '{}');"
     "INSERT INTO desktop_archive_imports VALUES ('t2', 'art1', 'x.zip', 1, 'aa');",
     "DELETE FROM file_transactions WHERE id='t2'", true,
     "SELECT (SELECT count(*) FROM file_transaction_entries) || '/' || (SELECT count(*) FROM file_transaction_journal)"
     " || '/' || (SELECT count(*) FROM desktop_archive_imports)",
     "0/0/0"},
    {"DeletingAFileTransactionIsRefusedWhileADraftDeletionNamesIt",
     "INSERT INTO plugin_draft_deletions VALUES ('d1','t2','trash1');", "DELETE FROM file_transactions WHERE id='t2'",
     false},
    {"DeletingAFileTransactionIsRefusedWhileACatalogOriginNamesIt",
     "INSERT INTO catalog_plugin_origins VALUES ('t2','p','a','s');", "DELETE FROM file_transactions WHERE id='t2'", false},
    {"DeletingAFileTransactionIsRefusedWhileARemovalNamesIt",
     "INSERT INTO plugin_removals(transaction_id, slug, package_json) VALUES ('t2','a','{}');",
     "DELETE FROM file_transactions WHERE id='t2'", false},
    {"DeletingAFileTransactionIsRefusedWhileASkillDeploymentNamesIt",
     "INSERT INTO skills_deployments(transaction_id, name, record_json, install_path, created_at)"
     " VALUES ('t2','s','{}','/s','t');",
     "DELETE FROM file_transactions WHERE id='t2'", false},
    {"DeletingAFileTransactionIsRefusedWhileAReplacementNamesIt",
     "INSERT INTO install_replacements VALUES ('t2','i1','i2');", "DELETE FROM file_transactions WHERE id='t2'", false},
    {"TwoJournalEntriesAtOnePlaceAreRefused", "INSERT INTO file_transaction_journal VALUES ('t2', 0, '{}');",
     "INSERT INTO file_transaction_journal VALUES ('t2', 0, '[]')", false},
    {"ASecondImportOfOneArchiveIsRefused", "INSERT INTO desktop_archive_imports VALUES ('t1','art1','x.zip',1,'aa');",
     "INSERT INTO desktop_archive_imports VALUES ('t2','art1','y.zip',1,'bb')", false},
    {"ATrashItemNeedsNeitherGameNorTransaction", "",
     "INSERT INTO trash_items(id, original_path, trash_path, game_id, transaction_id, created_at)"
     " VALUES ('trash2','/b','/trash/b','no-such-game','no-such-transaction','t')",
     true, "SELECT size || '/' || is_dir || '/' || label || '/' || reason FROM trash_items WHERE id='trash2'", "0/0//"},
    // plug-ins, drafts and publications
    {"ADraftWhoseDeletionIsOnlyPlannedIsAvailable", "INSERT INTO plugin_draft_deletions VALUES ('d1','t2','trash1');",
     "UPDATE file_transactions SET status='failed' WHERE id='t2'", true, "SELECT count(*) FROM unavailable_plugin_drafts",
     "0"},
    {"ADraftWhoseDeletionCommittedIsUnavailable", "INSERT INTO plugin_draft_deletions VALUES ('d1','t2','trash1');",
     "UPDATE file_transactions SET status='committed' WHERE id='t2'", true,
     "SELECT group_concat(draft_id) FROM unavailable_plugin_drafts", "d1"},
    {"ADraftWhoseDeletionIsRollingBackIsUnavailable", "INSERT INTO plugin_draft_deletions VALUES ('d1','t2','trash1');",
     "UPDATE file_transactions SET status='rolling_back' WHERE id='t2'", true,
     "SELECT group_concat(draft_id) FROM unavailable_plugin_drafts", "d1"},
    {"ACommittedRestoreOfTheTrashedDraftMakesItAvailableAgain",
     "INSERT INTO plugin_draft_deletions VALUES ('d1','t1','trash1');"
     "INSERT INTO trash_restore_links VALUES ('trash1','t2');",
     "UPDATE file_transactions SET status='committed' WHERE id='t2'", true, "SELECT count(*) FROM unavailable_plugin_drafts",
     "0"},
    {"AnUnfinishedRestoreLeavesTheDraftUnavailable",
     "INSERT INTO plugin_draft_deletions VALUES ('d1','t1','trash1');"
     "INSERT INTO trash_restore_links VALUES ('trash1','t2');",
     "UPDATE file_transactions SET status='applying' WHERE id='t2'", true,
     "SELECT group_concat(draft_id) FROM unavailable_plugin_drafts", "d1"},
    {"ARemovalRetiresEveryDeploymentUpToTheLastItSaw",
     "INSERT INTO plugin_deployments VALUES ('dep1','a','{}','/p','t'), ('dep2','a','{}','/p','t'),"
     " ('other','b','{}','/p','t');",
     "INSERT INTO plugin_removals(transaction_id, slug, last_deployment_id, package_json, removed)"
     " VALUES ('t1','a','dep2','{}',1)",
     true, "SELECT group_concat(transaction_id || ':' || generation) FROM active_plugin_deployments", "other:3"},
    {"ADeploymentAfterARemovalIsActiveAgain",
     "INSERT INTO plugin_deployments VALUES ('dep1','a','{}','/p','t'), ('dep2','a','{}','/p','t');"
     "INSERT INTO plugin_removals(transaction_id, slug, last_deployment_id, package_json, removed)"
     " VALUES ('t1','a','dep2','{}',1);",
     "INSERT INTO plugin_deployments VALUES ('dep3','a','{}','/p','t')", true,
     "SELECT group_concat(transaction_id || ':' || generation) FROM active_plugin_deployments", "dep3:3"},
    {"ARemovalThatHasNotTakenEffectRetiresNothing",
     "INSERT INTO plugin_deployments VALUES ('dep1','a','{}','/p','t'), ('dep2','a','{}','/p','t');",
     "INSERT INTO plugin_removals(transaction_id, slug, last_deployment_id, package_json)"
     " VALUES ('t1','a','dep2','{}')",
     true, "SELECT group_concat(transaction_id) FROM active_plugin_deployments", "dep1,dep2"},
    {"AnApprovedDigestOtherThanThePreviewedOneIsRefused", "",
     "INSERT INTO plugin_publications(id, preview_json, digest, approved_digest, state, phase, created_at, updated_at)"
     " VALUES ('p1','{}','aa','bb','s','p','t','t')",
     false},
    {"TheApprovedDigestOfThePreviewIsAccepted", "",
     "INSERT INTO plugin_publications(id, preview_json, digest, approved_digest, state, phase, created_at, updated_at)"
     " VALUES ('p1','{}','aa','aa','s','p','t','t')",
     true, "SELECT count(*) FROM plugin_publications", "1"},
    {"TwoPublicationsOfOneDigestAreRefused",
     "INSERT INTO plugin_publications(id, preview_json, digest, state, phase, created_at, updated_at)"
     " VALUES ('p1','{}','aa','s','p','t','t');",
     "INSERT INTO plugin_publications(id, preview_json, digest, state, phase, created_at, updated_at)"
     " VALUES ('p2','{}','aa','s','p','t','t')",
     false},
    {"APublicationWithFileIdZeroIsRefused", "",
     "INSERT INTO plugin_publications(id, preview_json, digest, state, phase, file_id, created_at, updated_at)"
     " VALUES ('p1','{}','aa','s','p',0,'t','t')",
     false},
    {"APublicationEventOfAnUnknownPublicationIsRefused", "",
     "INSERT INTO plugin_publication_events(publication_id, state, phase, created_at) VALUES ('p9','s','p','t')", false},
    {"AManagerPublicationInAnUnknownStateIsRefused", "",
     "INSERT INTO manager_publications(id, preview_json, digest, slug, version, state, created_at, updated_at)"
     " VALUES ('m1','{}','aa','s','1','published','t','t')",
     false},
    {"ASkillDeploymentMeantHalfEnabledIsRefused", "",
     "INSERT INTO skills_deployments(transaction_id, name, record_json, install_path, desired_enabled, created_at)"
     " VALUES ('t1','s','{}','/s',2,'t')",
     false},
    {"ASystemSkillPreferenceOtherThanZeroOrOneIsRefused", "", "INSERT INTO system_skill_preferences VALUES ('s', 2)", false},
    {"AnAgentDraftMustBeAKnownDraft", "", "INSERT INTO agent_plugin_drafts VALUES ('d9')", false},
    // MCP servers, conversations and messages
    {"DeletingAPluginDeletesTheServersItDeclared",
     "INSERT INTO mcp_servers(id, name, transport, plugin_slug, created_at) VALUES ('s1','x','stdio','skyrim','t'),"
     " ('s2','y','stdio',NULL,'t');",
     "DELETE FROM plugins WHERE slug='skyrim'", true, "SELECT group_concat(id) FROM mcp_servers", "s2"},
    {"ANewConversationTakesItsDefaults", "", "INSERT INTO conversations(id, created_at, updated_at) VALUES ('c2','t','t')",
     true,
     "SELECT title || '/' || auto_title_pending || '/' || archived || '/' || pinned || '/' || message_count ||"
     " '/' || quote(category) || '/' || quote(workspace_game_ids_json) FROM conversations WHERE id='c2'",
     "新对话/0/0/0/0/NULL/NULL"},
    {"AConversationOfAnUnknownCategoryIsRefused", "",
     "INSERT INTO conversations(id, category, created_at, updated_at) VALUES ('c2','update','t','t')", false},
    {"AWorkspaceThatIsAJsonObjectIsRefused", "",
     "INSERT INTO conversations(id, workspace_game_ids_json, created_at, updated_at) VALUES ('c2','{}','t','t')", false},
    {"AWorkspaceThatIsNoJsonIsRefused", "",
     "INSERT INTO conversations(id, workspace_game_ids_json, created_at, updated_at) VALUES ('c2','[g1','t','t')", false},
    {"AWorkspaceThatIsAJsonArrayIsAccepted", "",
     "INSERT INTO conversations(id, category, workspace_game_ids_json, created_at, updated_at)"
     " VALUES ('c2','adapter','[\"g1\"]','t','t')",
     true, "SELECT workspace_game_ids_json FROM conversations WHERE id='c2'", "[\"g1\"]"},
    {"DeletingAConversationDeletesItsMessages", std::string(kCheckpoint), "DELETE FROM conversations WHERE id='c1'", true,
     "SELECT count(*) FROM messages", "0"},
    {"AMessageOfAnUnknownConversationIsRefused", "",
     "INSERT INTO messages(id, conversation_id, role, created_at) VALUES ('m1','c9','user','t')", false},
    {"EditingAMessageBeforeTheCheckpointDropsTheSummary", std::string(kCheckpoint),
     "UPDATE messages SET content='THREE' WHERE id='m3'", true, std::string(kCheckpointState), "NULL|NULL"},
    {"EditingTheCheckpointMessageDropsTheSummary", std::string(kCheckpoint),
     "UPDATE messages SET role='assistant' WHERE id='m5'", true, std::string(kCheckpointState), "NULL|NULL"},
    {"AddingToolCallsToAnEarlierMessageDropsTheSummary", std::string(kCheckpoint),
     "UPDATE messages SET tool_calls_json='[]' WHERE id='m2'", true, std::string(kCheckpointState), "NULL|NULL"},
    {"EditingAMessageAfterTheCheckpointKeepsTheSummary", std::string(kCheckpoint),
     "UPDATE messages SET content='SEVEN' WHERE id='m7'", true, std::string(kCheckpointState), "summary|m5"},
    {"SavingAnEarlierMessageUnchangedKeepsTheSummary", std::string(kCheckpoint),
     "UPDATE messages SET content='three', role='user', tool_calls_json=NULL, tool_call_id=NULL WHERE id='m3'", true,
     std::string(kCheckpointState), "summary|m5"},
    {"CountingTokensOfAnEarlierMessageKeepsTheSummary", std::string(kCheckpoint),
     "UPDATE messages SET token_count=12 WHERE id='m1'", true, std::string(kCheckpointState), "summary|m5"},
    {"DeletingTheCheckpointMessageDropsTheSummary", std::string(kCheckpoint), "DELETE FROM messages WHERE id='m5'", true,
     std::string(kCheckpointState), "NULL|NULL"},
    {"DeletingAMessageAfterTheCheckpointKeepsTheSummary", std::string(kCheckpoint), "DELETE FROM messages WHERE id='m6'",
     true, std::string(kCheckpointState), "summary|m5"},
    {"AnEarlierEditInAnotherConversationKeepsTheSummary",
     "INSERT INTO conversations(id, created_at, updated_at) VALUES ('c2','t','t');"
     "INSERT INTO messages(id, conversation_id, role, content, created_at) VALUES ('o1','c2','user','x','t');" +
         std::string(kCheckpoint),
     "UPDATE messages SET content='y' WHERE id='o1'", true, std::string(kCheckpointState), "summary|m5"},
    {"ACheckpointNamingAMessageOfAnotherConversationIsNotTouched",
     "INSERT INTO conversations(id, created_at, updated_at) VALUES ('c2','t','t');"
     "INSERT INTO messages(id, conversation_id, role, content, created_at) VALUES"
     " ('x1','c1','user','a','t'), ('x2','c2','user','b','t');"
     "UPDATE conversations SET task_summary='summary', context_summary_through_message_id='x2' WHERE id='c1';",
     "UPDATE messages SET content='A' WHERE id='x1'", true, std::string(kCheckpointState), "summary|x2"},
};

// GoogleTest builds a new fixture object for each row, and with it a new folder, environment scope
// and database, so no row can depend on the order in which rows run.
class SchemaRule : public ::testing::TestWithParam<Case> {
 protected:
  // Done here and not in a constructor because the ASSERT macros need a function returning void. A
  // fatal failure leaves SetUp early, and GoogleTest then skips the test body, so the body can
  // dereference db_ without checking it.
  void SetUp() override {
    // Must come before the open, so that whatever it changes through env_ is already in place when
    // open_manager_db runs.
    test::isolate_legacy_folders(env_, tmp_.path());
    // The tables come from this call: nothing here creates any, and the seed inserts straight into
    // them. The cases therefore test the schema that open_manager_db sets up, not a copy kept with
    // the tests.
    auto db = open_manager_db(tmp_ / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    // Moves the database out of the result into the fixture, because `db` is local and ends with
    // SetUp. After this line only db_ may be used.
    db_.emplace(std::move(*db));
    // Lives until SetUp returns, so the lock is released before the test body takes it again.
    auto guard = db_->lock();
    // The seed inserts parents before the rows that refer to them, and the cases count on its
    // details. t1 is committed and t2 only planned, so a row can move t2 to another status; i1 and
    // i2 give a replacement two different installs; c1 starts without messages. Changing an id or
    // a status here can alter what a case proves.
    auto seeded = guard->execute_batch(kSeed);
    ASSERT_TRUE(seeded) << seeded.error().display();
  }

  // Members are destroyed in reverse order, so db_ goes first and tmp_ last. Keep tmp_ above db_,
  // or the folder object would be gone while the database in it is still held.
  TempDir tmp_;
  // A member and not a local of SetUp, so that the environment it holds lasts through the test
  // body as well.
  ScopedEnv env_;
  // Optional because the database exists only once the open has succeeded; it is empty until SetUp
  // fills it.
  std::optional<ManagerDb> db_;
};

// Runs setup, action and check in that order on one connection. The ASSERT lines return at once,
// so a broken setup is reported as such and not as a wrong outcome of the action, and the check
// never reads a state left by an action that ended the wrong way.
TEST_P(SchemaRule, Holds) {
  const auto& c = GetParam();
  // Held to the end of the body, since `conn` is a reference obtained from the guard and must not
  // outlive it.
  auto guard = db_->lock();
  auto& conn = guard.conn();
  // Rows that need nothing beyond the seed have an empty setup, and no batch is run for them.
  if (!c.setup.empty()) {
    auto ok = conn.execute_batch(c.setup);
    ASSERT_TRUE(ok) << ok.error().display();
  }
  // Triggers and cascades take effect as part of this statement, and views are computed when the
  // check reads them. In the draft rows the action is just a status change of t2: with the
  // deletion of d1 tied to t2, 'failed' leaves the draft available, while 'committed' and
  // 'rolling_back' list it as unavailable. With the deletion tied to t1, already committed, and t2
  // as the restore, 'committed' brings the draft back and 'applying' does not.
  auto result = conn.execute(c.action);
  if (c.succeeds) {
    ASSERT_TRUE(result) << result.error().display();
  } else {
    // Fatal because the next line reads result.error(), which has a meaning only when the
    // statement failed.
    ASSERT_FALSE(result) << "the statement should have been refused";
    // Keeps a failure of some other kind from passing as a refusal by the database.
    EXPECT_EQ(result.error().kind(), ErrorKind::Db);
  }
  // Depends on the row having a query and not on `succeeds`, so a refusal row could also give one
  // to show that the data was left unchanged.
  if (!c.check.empty()) {
    EXPECT_EQ(test::text_of(conn, c.check), c.expected);
  }
}

// Uses the case name as the last part of the test name, giving for instance
// ManagerDb/SchemaRule.Holds/ANewInstallTakesItsDefaults, which can be picked with --gtest_filter.
// GoogleTest requires such names to be unique and made of letters, digits and underscores, so a
// name with a space or a hyphen is rejected when the tests are registered.
INSTANTIATE_TEST_SUITE_P(ManagerDb, SchemaRule, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::schema
