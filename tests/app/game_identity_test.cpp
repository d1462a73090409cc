// Online identity through the dispatcher: the preview, the search through the program's own
// browser search runner (a node stand-in for the search script in the script runtime beside the
// executable, logging every request line it reads), the stored evidence and its keyed tag, and
// the confirmation that registers the folder.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "app/runtime_services.hpp"
#include "core/json/record.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/digest.hpp"
#include "fakes/search_script_stub.hpp"
#include "games/identity/evidence.hpp"
#include "games/identity/identity.hpp"
#include "games_fixture.hpp"
#include "web/search/search.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

// Each test drives the dispatcher's commands against one sample folder, "Mystery Quest" under
// root_. The commands build on each other: preview gives a fingerprint, search must send that
// fingerprint back, and confirm must name the id the search returned, so the helpers pass earlier
// replies along. The stub's request log shows whether a query left the program, and the SQL counts
// show what was kept.
class GameIdentity : public GameCommands {
 protected:
  void SetUp() override {
    // This override hides the base set-up, so it has to be called here, before anything is placed
    // under root_.
    GameCommands::SetUp();
    // The test application's executable folder is root_.
    stub_ = std::make_unique<vlm::testing::SearchScriptStub>(root_ / "script-runtime");
    // Eight hits are more than the five candidates the search test expects, so the cut is visible.
    stub_->answer(
        "default",
        {{"document", vlm::testing::SearchScriptStub::available(vlm::testing::SearchScriptStub::numbered_hits(1, 8))}});
    // The suggested query comes from this folder's name: "Mystery Quest" gives "Mystery Quest
    // game".
    folder_ = root_ / "Games" / "Mystery Quest";
    fs::create_directories(folder_ / "Content");
    vlm::testing::write_file(folder_ / "mq.bin", "data");
  }

  json preview() {
    const Reply reply = call("preview_game_identity", {{"directory", folder_.string()}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }
  // The path and fingerprint come from `seen`, not from the folder as it is now, so a test can
  // send an outdated preview on purpose. The query text is fixed, so two searches differ only in
  // fingerprint and confirmation word.
  Reply search(const json& seen, const std::string& confirmation = "SEARCH_GAME_IDENTITY") {
    return call("search_game_identity", {{"directory", seen["rootPath"]},
                                         {"expectedFingerprint", seen["fingerprint"]},
                                         {"publicQuery", "Mystery Quest game"},
                                         {"confirmation", confirmation}});
  }
  // The index counts from zero: the default 1 picks the second hit, so code that just took the
  // first would fail the test.
  Reply confirm(const std::string& id, int index = 1, const std::string& name = "Mystery Quest") {
    return call("confirm_game_identity",
                {{"searchId", id}, {"candidateIndex", index}, {"name", name}, {"confirmation", "CONFIRM_GAME_IDENTITY"}});
  }
  // The log keeps growing through a test, even when the stub gets a new answer, so the sizes the
  // tests expect are totals since set-up.
  std::vector<std::string> logged_queries() {
    std::vector<std::string> queries;
    for (const std::string& line : stub_->requests()) queries.push_back(json::parse(line)["query"]);
    return queries;
  }
  std::int64_t count(const std::string& sql) {
    auto locked = state().db.lock();
    return locked->query_scalar<std::int64_t>(sql).value();
  }

  std::unique_ptr<vlm::testing::SearchScriptStub> stub_;
  fs::path folder_;
};

TEST_F(GameIdentity, ThePreviewStaysLocalAndSuggestsAQuery) {
  const json seen = preview();
  EXPECT_EQ(seen["rootPath"], folder_.string());
  EXPECT_EQ(seen["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(seen["signals"], (json{"directory: Content", "file: mq.bin"}));
  EXPECT_EQ(seen["suggestedQuery"], "Mystery Quest game");
  EXPECT_EQ(seen["localCandidate"]["status"], "unidentified");
  EXPECT_EQ(seen["warnings"].size(), 1u);
  EXPECT_TRUE(logged_queries().empty());
  // An unchanged folder must give the same fingerprint again, or a search could never match the
  // preview it was based on.
  EXPECT_EQ(preview()["fingerprint"], seen["fingerprint"]);
}

TEST_F(GameIdentity, SearchConfirmAndTheirRefusals) {
  const json seen = preview();
  // The confirmation word is compared with its case, and a wrong one is refused before the script
  // is asked, as the empty log shows.
  const Reply lower = search(seen, "search_game_identity");
  EXPECT_EQ(lower.value, invalid_reply("SEARCH_GAME_IDENTITY confirmation required"));
  EXPECT_TRUE(logged_queries().empty());

  const Reply first = search(seen);
  ASSERT_TRUE(first.ok) << first.value.dump();
  // The whole request line is compared, so an extra field or a missing line end fails too. The
  // program asks for 24 results although it keeps far fewer candidates.
  EXPECT_EQ(stub_->requests(),
            (std::vector<std::string>{R"({"query":"Mystery Quest game","count":24,"position":{"first":1,"row_offset":0}})"
                                      "\n"}));
  EXPECT_EQ(first.value["status"], "available");
  EXPECT_EQ(first.value["provider"], "bing");
  ASSERT_EQ(first.value["candidates"].size(), 5u);
  EXPECT_EQ(
      first.value["candidates"][0],
      (json{{"name", "Result 1"}, {"title", "Result 1"}, {"url", "https://example.org/game/1"}, {"snippet", "Snippet 1"}}));
  EXPECT_EQ(first.value["candidates"][4]["title"], "Result 5");
  const std::string id = first.value["id"];
  // The length is 41 characters of base id, an underscore and 64 hex digits: 41 + 1 + 64 = 106.
  // The base itself is "identity_" (9) and 32 more characters.
  EXPECT_EQ(id.size(), 106u);
  EXPECT_TRUE(id.starts_with("identity_"));

  // With the same fingerprint and query the stored answer is returned: id and creation time are
  // the first search's, and the log still holds one query.
  const Reply again = search(seen);
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value["id"], id);
  EXPECT_EQ(again.value["createdAt"], first.value["createdAt"]);
  EXPECT_EQ(logged_queries().size(), 1u);

  // A new file changes the folder, so the fingerprint in `seen` no longer fits. The refusal comes
  // before any request, so the log stays at one.
  vlm::testing::write_file(folder_ / "added.txt", "new");
  const Reply outdated = search(seen);
  EXPECT_EQ(outdated.value, invalid_reply("目录预览已失效，请重新检查目录"));
  EXPECT_EQ(logged_queries().size(), 1u);
  fs::remove(folder_ / "added.txt");
  // Removing the file changed the folder's own times, so a fresh preview and search are needed.
  const json fresh = preview();
  const Reply second = search(fresh);
  ASSERT_TRUE(second.ok) << second.value.dump();
  const std::string second_id = second.value["id"];
  // The second search retired the first, leaving one live row, and the older id can no longer be
  // confirmed.
  EXPECT_EQ(count("SELECT count(*) FROM game_identity_searches WHERE invalidated=0"), 1);
  EXPECT_EQ(confirm(id).value, invalid_reply("搜索证据不存在或已被替换，请重新搜索"));

  const Reply confirmed = confirm(second_id);
  ASSERT_TRUE(confirmed.ok) << confirmed.value.dump();
  EXPECT_EQ(confirmed.value["name"], "Mystery Quest");
  EXPECT_EQ(confirmed.value["slug"], "unknown");
  EXPECT_EQ(confirmed.value["adapterSlug"], nullptr);
  const json identity = confirmed.value["metadata"]["onlineIdentity"];
  EXPECT_EQ(identity["untrusted"], true);
  EXPECT_EQ(identity["searchId"], second_id);
  EXPECT_EQ(identity["candidateIndex"], 1);
  EXPECT_EQ(identity["source"], "bing");
  // Candidate 1, counted from zero, is the second hit, hence the address that ends in 2.
  EXPECT_EQ(identity["url"], "https://example.org/game/2");
  EXPECT_EQ(identity["query"], "Mystery Quest game");
  EXPECT_FALSE(confirmed.value["metadata"].contains("automaticName"));
  EXPECT_EQ(usage_events(), (std::vector<std::string>{"game_registered"}));

  // A confirmation uses up its evidence: repeating it gets the same refusal as a replaced search,
  // no live row remains, and no second game is registered.
  const Reply twice = confirm(second_id);
  EXPECT_EQ(twice.value, invalid_reply("搜索证据不存在或已被替换，请重新搜索"));
  EXPECT_EQ(count("SELECT count(*) FROM game_identity_searches WHERE invalidated=0"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM games"), 1);
}

TEST_F(GameIdentity, WithoutABrowserTheSearchIsStoredAsNeedingConfiguration) {
  stub_->answer("default",
                {{"document", {{"status", "needs_configuration"}, {"results", json::array()}, {"truncated", false}}}});
  const json seen = preview();
  const Reply reply = search(seen);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["status"], "needs_configuration");
  EXPECT_EQ(reply.value["candidates"], json::array());
  EXPECT_EQ(reply.value["message"], "无法启动内置 Playwright 搜索；请检查应用组件和已安装的浏览器。");
  // A search without candidates is still stored, so its id exists and the refusal below is about
  // its status, not about a missing row. Index 0 would be out of range in the empty list, yet the
  // status message is the one returned.
  EXPECT_EQ(count("SELECT count(*) FROM game_identity_searches"), 1);
  EXPECT_EQ(confirm(reply.value["id"], 0).value, invalid_reply("Only available search evidence can be confirmed"));
  // Such a search is never reused: the next one asks again.
  ASSERT_TRUE(search(seen).ok);
  EXPECT_EQ(logged_queries().size(), 2u);
}

TEST_F(GameIdentity, AFolderChangedDuringTheSearchStoresNothing) {
  const json seen = preview();
  // The script creates a file in the searched folder while it answers, so the folder matches the
  // preview when the request goes out and no longer does when the answer arrives.
  stub_->answer(
      "default",
      {{"touch", (folder_ / "appeared.txt").string()},
       {"document", vlm::testing::SearchScriptStub::available(vlm::testing::SearchScriptStub::numbered_hits(1, 3))}});
  const Reply reply = search(seen);
  EXPECT_EQ(reply.value, invalid_reply("搜索期间目录内容已变化，请重新检查并搜索"));
  // The query did go out, so the refusal comes from a second check after the answer, and that
  // check runs before anything is stored.
  EXPECT_EQ(logged_queries().size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM game_identity_searches"), 0);
}

TEST_F(GameIdentity, AnUnreachableSearchIsStoredAsUnavailableAndAskedAgain) {
  stub_->answer("default", {{"document", {{"status", "unavailable"}, {"results", json::array()}, {"truncated", false}}}});
  const json seen = preview();
  const Reply reply = search(seen);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["status"], "unavailable");
  EXPECT_EQ(reply.value["candidates"], json::array());
  EXPECT_EQ(reply.value["message"],
            "未能读取 Bing 搜索结果。请检查网络后重试。若 Bing 要求验证码或更改了结果页面，请稍后再试。");
  EXPECT_EQ(count("SELECT count(*) FROM game_identity_searches"), 1);
  // The folder is unchanged, but an unavailable result is not reused as an available one is, so
  // the log grows to two.
  ASSERT_TRUE(search(seen).ok);
  EXPECT_EQ(logged_queries().size(), 2u);
}

// The program's end comes while the script holds its answer, and the script then fails as one the
// end kills does: the search cut short stores nothing and retires nothing, as a kill there would.
TEST_F(GameIdentity, ASearchTheProgramsEndCutsShortStoresAndRetiresNothing) {
  const json unavailable = {{"status", "unavailable"}, {"results", json::array()}, {"truncated", false}};
  // An unavailable first answer is chosen because it is never reused: the second search must reach
  // the script, and there is already a row it could wrongly retire.
  stub_->answer("default", {{"document", unavailable}});
  const json seen = preview();
  const Reply first = search(seen);
  ASSERT_TRUE(first.ok) << first.value.dump();

  const fs::path held = root_ / "held";
  const fs::path gate = root_ / "gate";
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Opened before the script runs: the script's write to "held" is the sign that it holds, and
  // its read of "gate" ends once this side's end of it closes.
  platform::UniqueFd held_end(::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Opening a FIFO for reading and writing does not wait for a peer on Linux, and it keeps a write
  // end open, so the script's read blocks. Close-on-exec matters here: a copy of this end
  // inherited by the script would keep its read from ever ending.
  platform::UniqueFd gate_end(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held_end && gate_end);
  stub_->answer("default", {{"touch", held.string()}, {"gate", gate.string()}, {"document", unavailable}, {"exit", 1}});
  // The search blocks until the script ends, so it runs on its own thread while this one waits for
  // the hold, requests the stop and opens the gate.
  auto second = std::async(std::launch::async, [&] { return search(seen); });
  pollfd entry{held_end.get(), POLLIN, 0};
  // The result is kept and asserted only at the end. Returning here on a timeout would leave the
  // gate shut, and the future's destructor would wait for a search that cannot finish.
  const bool holding = ::poll(&entry, 1, 30000) == 1;
  // The stop is requested before the gate closes, so the script's failure is seen by a program
  // that is already ending.
  util::request_program_stop();
  gate_end.reset();
  const Reply cut = second.get();
  // The reset waits until the search has returned, so the search still sees the stop, and later
  // tests in this process start without it.
  util::reset_program_stop();
  ASSERT_TRUE(holding) << "the script never held its answer";

  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.value["key"], "error.cancelled") << cut.value.dump();
  // Two logged queries prove that the second search reached the script and was not refused
  // earlier.
  EXPECT_EQ(logged_queries().size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM game_identity_searches"), 1);
  // The first row is still live under its own id, so the cut search did not retire it.
  EXPECT_EQ(count("SELECT count(*) FROM game_identity_searches WHERE invalidated=0 AND id='" +
                  first.value["id"].get<std::string>() + "'"),
            1);
}

// The stored evidence carries a keyed tag: an edit whose author recomputed the plain digest of the
// edited record, and moved the row to the new id, is still caught.
TEST_F(GameIdentity, AnEditWithARecomputedPlainDigestIsCaught) {
  const json seen = preview();
  const Reply first = search(seen);
  ASSERT_TRUE(first.ok) << first.value.dump();
  json edited = first.value;
  edited["candidates"][0]["url"] = "https://attacker.example/setup";
  // The first 41 characters are the id without its underscore and 64-digit ending.
  const std::string base = first.value["id"].get<std::string>().substr(0, 41);
  // The record is hashed with the short id in place, since the digest cannot cover an id that
  // contains it. The full id is set afterwards.
  edited["id"] = base;
  // Going through the record type gives the text the form the program's own writer produces, so
  // only the changed address and the ending differ.
  auto record = vlm::json::read_record<game_identity::GameIdentitySearch>(edited.dump());
  ASSERT_TRUE(record);
  // The forged id has the usual 106 characters, so its length does not give it away.
  const std::string forged_id = base + "_" + util::sha256_hex_of_reader_range(vlm::json::write(*record));
  record->id = forged_id;
  edited = json::parse(vlm::json::write(*record));
  {
    auto locked = state().db.lock();
    ASSERT_TRUE(locked->execute("UPDATE game_identity_searches SET id=?1,evidence_json=?2 WHERE id=?3",
                                {forged_id, edited.dump(), first.value["id"].get<std::string>()}));
  }
  // The message differs from the one for missing evidence: the row is found under its new id and
  // then rejected because the plain digest is not the keyed tag.
  EXPECT_EQ(confirm(forged_id, 0).value, invalid_reply("Search evidence was modified"));
  EXPECT_EQ(count("SELECT count(*) FROM games"), 0);
}

TEST_F(GameIdentity, TheEvidenceKeyIsMadeOnceAndKeptInTheCredentialStore) {
  auto* runtime = app_->try_state<RuntimeServices>();
  ASSERT_NE(runtime, nullptr);
  auto first = game_identity::load_evidence_key(*runtime->credentials);
  // The second load must return the key the first one left in the store; a key made anew on each
  // load would make earlier evidence fail its check.
  auto second = game_identity::load_evidence_key(*runtime->credentials);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  auto stored = runtime->credentials->load_secret_value(game_identity::kEvidenceKeySecretName);
  // Two layers are checked: the load succeeded, and a value was there.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, util::hex_encode(std::span<const std::uint8_t>(*first)));
}

// The name becomes the test's suffix, so it has to be letters and digits only; the text is what
// the rule judges.
struct NameCase {
  std::string name;
  std::string text;
  bool accepted;
};

class ConfirmedNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ConfirmedNames, FollowTheNameRules) {
  EXPECT_EQ(game_identity::is_acceptable_confirmed_name(GetParam().text), GetParam().accepted);
}

// Several cases are near pairs that mark a rule's edge. An ordinary space is accepted inside a
// name but not at either end, and a no-break space not even inside. "C: The Game" passes, while
// "C:" and "C:\Games" read as drive paths and fail.
INSTANTIATE_TEST_SUITE_P(Names, ConfirmedNames,
                         ::testing::Values(NameCase{"InnerSpace", "Mystery Quest", true},
                                           NameCase{"LeadingSpace", " Quest", false},
                                           NameCase{"TrailingSpace", "Quest ", false},
                                           NameCase{"NoBreakSpace", "Mystery\u00a0Quest", false},
                                           NameCase{"DriveAlone", "C:", false}, NameCase{"DrivePath", "C:\\Games", false},
                                           NameCase{"DriveThenTitle", "C: The Game", true}, NameCase{"Dot", ".", false},
                                           NameCase{"TwoDots", "..", false}, NameCase{"Slash", "A/B", false},
                                           NameCase{"ZeroWidthSpace", "A\u200bB", false}, NameCase{"Empty", "", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::app::testing
