// The checks that end a diagnosis, through diagnose_game of a started application: the Fabric
// mods folder (jars spooled and paged by name, shared ids, a missing folder) and the adapter
// layout (required markers, recorded install files read in batches, unfinished transactions).
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "games_fixture.hpp"
#include "mods/diagnostics_pages/game_file_scope.hpp"
#include "mods/diagnostics_pages/layout_check.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

class DiagnosticsChecks : public GameCommands {
 protected:
  // Registers a game of the sample adapter, as a Minecraft instance with a "mods" root when asked.
  void start(bool minecraft, bool mod_settings = false) {
    json adapter = sample_adapter();
    if (mod_settings) {
      adapter["loadOrder"] = {{"kind", "bg3_mod_settings"},
                              {"paths", {{{"root", "game-root"}, {"path", "modsettings.lsx"}, {"platforms", {"windows"}}}}},
                              {"notes", ""}};
    }
    if (minecraft) {
      adapter["slug"] = "minecraft-java";
      adapter["installRoots"].push_back({{"id", "mods"},
                                         {"kind", "game"},
                                         {"relativePath", "mods"},
                                         {"platforms", {"windows"}},
                                         {"discoveryHints", json::array()},
                                         {"notes", ""}});
      adapter["logPaths"] = json::array({{{"root", "game-root"}, {"path", "logs/latest.log"}, {"platforms", {"windows"}}}});
    }
    add_adapter(adapter);
    game_root_ = make_game(root_ / "Instance");
    const Reply game = call("register_game", {{"directory", game_root_.string()}});
    ASSERT_TRUE(game.ok) << game.value.dump();
    game_id_ = game.value["id"];
  }

  // Every page of one diagnosis, in order.
  std::vector<json> diagnose(const std::string& request) {
    std::vector<json> pages;
    Reply reply = call("diagnose_game", {{"gameId", game_id_}, {"options", {{"page", {{"requestId", request}}}}}});
    while (true) {
      EXPECT_TRUE(reply.ok) << reply.value.dump();
      if (!reply.ok) break;
      pages.push_back(reply.value);
      if (reply.value["logs"]["nextCursor"].is_null() || pages.size() > 20) break;
      reply = call("diagnose_game", {{"gameId", game_id_}, {"options", {{"page", {{"cursor", request}}}}}});
    }
    return pages;
  }

  // Jars written with python3's zipfile: name -> declared id (empty: no manifest).
  void write_jars(const std::map<std::string, std::string>& jars) {
    fs::create_directories(game_root_ / "mods");
    std::string script = "import zipfile, sys\n";
    for (const auto& [name, id] : jars) {
      script += "with zipfile.ZipFile(sys.argv[1] + '/" + name + "', 'w', zipfile.ZIP_DEFLATED) as z:\n";
      if (id.empty()) {
        script += "    z.writestr('x.txt', 'x')\n";
      } else {
        script += "    z.writestr('fabric.mod.json', '{\"schemaVersion\": 1, \"id\": \"" + id +
                  "\", \"version\": \"1.0\"}')\n";
      }
    }
    vlm::testing::write_file(root_ / "jars.py", script);
    const std::string command = "python3 '" + (root_ / "jars.py").string() + "' '" + (game_root_ / "mods").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  void exec(const std::string& sql, const db::Params& params = {}) {
    auto locked = state().db.lock();
    auto done = locked->execute(sql, params);
    ASSERT_TRUE(done) << done.error().debug();
  }

  // What is left in the temporary folder (the scratch folders of runs would be here).
  std::vector<std::string> temporary_entries() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(tmp_)) out.push_back(entry.path().filename().string());
    return out;
  }

  fs::path game_root_;
  std::string game_id_;
};

TEST_F(DiagnosticsChecks, ModsFolderJarsComeInPagesOfSixtyFour) {
  start(true);
  std::map<std::string, std::string> jars = {{"dup-a.jar", "shared"}, {"dup-b.jar", "shared"}, {"plain.jar", ""}};
  for (int k = 0; k < 62; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "m%03d", k);
    jars[std::string(name) + ".jar"] = name;
  }
  write_jars(jars);
  // Not examined, and no reason for a partial result.
  vlm::testing::write_file(game_root_ / "mods" / "readme.txt", "x");
  vlm::testing::write_file(game_root_ / "mods" / "upper.JAR", "x");
  fs::create_directories(game_root_ / "mods" / "folder.jar");

  const auto pages = diagnose("6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f901");
  ASSERT_EQ(pages.size(), 2u);
  const json& first = pages[0]["fabricDisk"];
  const json& last = pages[1]["fabricDisk"];
  EXPECT_EQ(first["directory"], "mods/");
  EXPECT_EQ(first["status"], "scanned");
  ASSERT_EQ(first["jars"].size(), 64u);
  ASSERT_EQ(last["jars"].size(), 1u);
  EXPECT_EQ(last["jars"][0]["file"], "plain.jar");
  EXPECT_EQ(last["jars"][0]["metadataStatus"], "absent");
  EXPECT_TRUE(last["jars"][0]["id"].is_null());
  const json& dup_a = first["jars"][0];
  EXPECT_EQ(dup_a["file"], "dup-a.jar");
  EXPECT_EQ(dup_a["metadataStatus"], "present");
  EXPECT_EQ(dup_a["id"], "shared");
  EXPECT_EQ(dup_a["ownership"], "unrecorded");
  EXPECT_EQ(dup_a["logRelation"], json({{"status", "ambiguous"}, {"line", nullptr}, {"version", nullptr}}));
  EXPECT_EQ(first["jars"][1]["logRelation"]["status"], "ambiguous");
  // Without a logged mod list the others cannot be related.
  EXPECT_EQ(first["jars"][2]["file"], "m000.jar");
  EXPECT_EQ(first["jars"][2]["logRelation"]["status"], "unverified");
  EXPECT_TRUE(temporary_entries().empty());
}

TEST_F(DiagnosticsChecks, ModsFolderOwnersComeFromEnabledInstalls) {
  start(true);
  write_jars({{"a.jar", "alpha"}, {"b.jar", "beta"}, {"c.jar", "gamma"}});
  const std::string a = (game_root_ / "mods" / "a.jar").string();
  const std::string b = (game_root_ / "mods" / "b.jar").string();
  exec(
      "INSERT INTO installs(id,game_id,name,status,files_json,installed_at,updated_at) VALUES "
      "('i1',?1,'one','enabled',?2,'t','t'),('i2',?1,'two','enabled',?3,'t','t'),('i3',?1,'three','enabled',?4,'t','t'),"
      "('i4',?1,'gone','uninstalled',?5,'t','t')",
      {game_id_, json::array({a, a}).dump(), json::array({{{"path", b}}}).dump(), json::array({b}).dump(),
       json::array({(game_root_ / "mods" / "c.jar").string()}).dump()});
  const auto pages = diagnose("6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f902");
  ASSERT_EQ(pages.size(), 1u);
  std::map<std::string, std::string> ownership;
  for (const auto& jar : pages[0]["fabricDisk"]["jars"]) ownership[jar["file"]] = jar["ownership"];
  EXPECT_EQ(ownership,
            (std::map<std::string, std::string>{{"a.jar", "recorded"}, {"b.jar", "ambiguous"}, {"c.jar", "unrecorded"}}));
}

TEST_F(DiagnosticsChecks, GameWithoutModsFolderOrNotMinecraft) {
  start(true);
  auto pages = diagnose("6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f903");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["fabricDisk"], json({{"directory", "mods/"}, {"status", "missing"}, {"jars", json::array()}}));
}

TEST_F(DiagnosticsChecks, OtherGamesHaveNoModsFolderSection) {
  start(false);
  fs::create_directories(game_root_ / "mods");
  const auto pages = diagnose("6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f904");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_FALSE(pages[0].contains("fabricDisk"));
}

TEST_F(DiagnosticsChecks, LayoutFindsMissingMarkersRecordedFilesAndFailedTransactions) {
  start(false);
  fs::remove_all(game_root_ / "Data");
  const std::string missing = (game_root_ / "gone.pak").string();
  vlm::testing::write_file(game_root_ / "here.pak", "x");
  exec(
      "INSERT INTO installs(id,game_id,name,status,files_json,installed_at,updated_at) VALUES ('inst_1',?1,'m','enabled',?2,'t','t')",
      {game_id_, json::array({missing, {{"path", (game_root_ / "here.pak").string()}}, 5, "relative/x.pak"}).dump()});
  exec(
      "INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at) VALUES "
      "('txn_failed','plan','failed',?1,'{}','2026-01-01T00:00:00Z'),('txn_done','plan','committed',?1,'{}','2026-01-01T00:00:00Z')",
      {game_id_});
  const auto pages = diagnose("6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f905");
  ASSERT_EQ(pages.size(), 1u);
  const json& page = pages[0];
  std::map<std::string, json> by_source;
  for (const auto& evidence : page["evidence"]) by_source[evidence["source"]] = evidence;
  ASSERT_EQ(by_source.size(), 3u) << page.dump();
  EXPECT_EQ(by_source["filesystem"]["file"], (game_root_ / "Data").string());
  EXPECT_TRUE(by_source["filesystem"]["line"].is_null());
  EXPECT_EQ(by_source["filesystem"]["text"], "适配包必需标记不存在");
  EXPECT_EQ(by_source["install_record"]["file"], missing);
  EXPECT_EQ(by_source["install_record"]["text"], "enabled 安装 inst_1 的记录文件不存在");
  EXPECT_EQ(by_source["database"]["text"], "txn_failed: failed");
  EXPECT_EQ(by_source["database"]["file"], "database:file_transactions");
  const auto& unknowns = page["unknowns"];
  EXPECT_NE(std::find(unknowns.begin(), unknowns.end(), "安装 inst_1 含未知文件记录格式。"), unknowns.end())
      << unknowns.dump();
  bool outside = false;
  for (const auto& text : unknowns)
    outside = outside || text.get<std::string>().starts_with("忽略安装 inst_1 越权/未知路径: ");
  EXPECT_TRUE(outside) << unknowns.dump();
  std::set<std::string> advice;
  for (const auto& s : page["repairSuggestions"]) advice.insert(s["kind"]);
  EXPECT_EQ(advice, (std::set<std::string>{"missing_file", "transaction"}));
  EXPECT_EQ(page["status"], "findings");
}

TEST_F(DiagnosticsChecks, LayoutReadsInstallsSixteenAtATimeAndPagesItsEvidence) {
  start(false);
  for (int k = 0; k < 40; ++k) {
    char id[16];
    std::snprintf(id, sizeof id, "inst_%02d", k);
    exec(
        "INSERT INTO installs(id,game_id,name,status,files_json,installed_at,updated_at) VALUES (?1,?2,'m','enabled',?3,'t','t')",
        {std::string(id), game_id_, json::array({(game_root_ / (std::string(id) + ".pak")).string()}).dump()});
  }
  auto scope = diagnostics::load_game_file_scope(state().db, game_id_);
  ASSERT_TRUE(scope.has_value()) << scope.error().debug();
  diagnostics::SummaryContext context;
  context.game_id = game_id_;
  context.new_log_page = [] { return diagnostics::LogReport{}; };
  std::vector<std::size_t> batches;
  std::vector<diagnostics::DiagnosticSummary> pages;
  diagnostics::LayoutCheckInputs inputs{&*scope, &context, diagnostics::summary_limits(2048, 16),
                                        [&](diagnostics::DiagnosticSummary page) -> Status {
                                          pages.push_back(std::move(page));
                                          return {};
                                        },
                                        [&](std::size_t size) { batches.push_back(size); }};
  auto last = diagnostics::check_adapter_layout(state().db, inputs, diagnostics::new_diagnostic_summary(context),
                                                std::stop_source().get_token());
  ASSERT_TRUE(last.has_value()) << last.error().debug();
  EXPECT_EQ(batches, (std::vector<std::size_t>{16, 16, 8}));
  // 40 missing files, 16 evidence entries a page, numbered afresh on every page.
  pages.push_back(*last);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].evidence.size(), 16u);
  EXPECT_EQ(pages[1].evidence.size(), 16u);
  EXPECT_EQ(pages[2].evidence.size(), 8u);
  EXPECT_EQ(pages[2].evidence[0].id, "e1");
  EXPECT_EQ(pages[2].evidence[0].text, "enabled 安装 inst_32 的记录文件不存在");
  EXPECT_EQ(pages[0].status, "findings");
}

const std::string kUuidA = "11111111-2222-3333-4444-555555555555";

std::string mod_settings(const std::string& eol, bool doctype = false) {
  const std::vector<std::string> lines = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      doctype ? "<!DOCTYPE save>" : "<!-- settings -->",
      "<save><region id=\"ModuleSettings\"><node id=\"root\"><children>",
      "<node id=\"ModOrder\"><children>",
      "<node id=\"Module\"><attribute id=\"UUID\" value=\"" + kUuidA + "\"/></node>",
      "<node id=\"Module\"><attribute id=\"UUID\" value=\"" + kUuidA + "\"/></node>",
      "</children></node>",
      "<node id=\"Mods\"><children>",
      "<node id=\"ModuleShortDesc\"><attribute id=\"UUID\" value=\"" + kUuidA + "\"/></node>",
      "</children></node>",
      "</children></node></region></save>",
  };
  std::string out;
  for (const auto& line : lines) out += line + eol;
  return out;
}

TEST_F(DiagnosticsChecks, ModSettingsFindingsBecomeLoadOrderEvidence) {
  start(false, true);
  for (const std::string eol : {"\n", "\r\n"}) {
    vlm::testing::write_file(game_root_ / "modsettings.lsx", mod_settings(eol));
    const auto pages = diagnose(eol == "\n" ? "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f906"
                                            : "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f907");
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0]["evidence"].size(), 1u) << pages[0].dump();
    const json& evidence = pages[0]["evidence"][0];
    EXPECT_EQ(evidence["source"], "load_order");
    // The second ModOrder entry only, on the same line whatever the line ends.
    EXPECT_EQ(evidence["line"], 6);
    EXPECT_EQ(evidence["text"], "<node id=\"Module\"><attribute id=\"UUID\" value=\"" + kUuidA + "\"/></node>");
    EXPECT_EQ(pages[0]["causes"][0]["summary"], "ModOrder 中的 UUID 在多个条目间重复");
    EXPECT_EQ(pages[0]["causes"][0]["kind"], "load_order");
  }
  vlm::testing::write_file(game_root_ / "modsettings.lsx", mod_settings("\n", true));
  const auto refused = diagnose("6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f908");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0]["evidence"].empty());
  const auto& unknowns = refused[0]["unknowns"];
  EXPECT_NE(std::find(unknowns.begin(), unknowns.end(), "modsettings.lsx 包含不支持的 XML DTD"), unknowns.end())
      << unknowns.dump();
}

TEST_F(DiagnosticsChecks, ModSettingsFindingsRunOverPartsOfTheFile) {
  start(false, true);
  std::string text = mod_settings("\n");
  const std::string entry = "<node id=\"Module\"><attribute id=\"UUID\" value=\"" + kUuidA + "\"/></node>\n";
  text.insert(text.find(entry) + entry.size(), entry + entry);
  vlm::testing::write_file(game_root_ / "modsettings.lsx", text);
  // One evidence entry (and one line) a page: the three repeat findings need three parts.
  std::vector<json> pages;
  const std::string request = "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f90a";
  Reply reply = call("diagnose_game",
                     {{"gameId", game_id_}, {"options", {{"maxEvidence", 1}, {"page", {{"requestId", request}}}}}});
  while (reply.ok) {
    pages.push_back(reply.value);
    if (reply.value["logs"]["nextCursor"].is_null() || pages.size() > 40) break;
    reply = call("diagnose_game",
                 {{"gameId", game_id_}, {"options", {{"maxEvidence", 1}, {"page", {{"cursor", request}}}}}});
  }
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  std::vector<int> lines;
  for (const auto& page : pages) {
    ASSERT_LE(page["evidence"].size(), 1u);
    for (const auto& evidence : page["evidence"]) lines.push_back(evidence["line"]);
  }
  EXPECT_EQ(lines, (std::vector<int>{6, 7, 8}));
  // The last part of the file carries the last batch; the layout check then starts a page of
  // its own, since the page already holds its one evidence entry.
  ASSERT_GE(pages.size(), 2u);
  const json& last_reading = pages[pages.size() - 2];
  const json& last_part = last_reading["logs"]["files"][0];
  EXPECT_EQ(last_part["continued"], true);
  EXPECT_EQ(last_part["continues"], false);
  EXPECT_TRUE(last_part["lines"].empty());
  EXPECT_EQ(last_reading["evidence"][0]["line"], 8);
  EXPECT_TRUE(pages.back()["logs"]["files"].empty());
}

// Content and last-write time of every file in the folder.
std::map<std::string, std::string> digest_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::string content;
    if (S_ISREG(st.st_mode)) content = vlm::testing::read_file(entry.path());
    out[entry.path().string()] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                                 content;
  }
  return out;
}

TEST_F(DiagnosticsChecks, ChecksWriteNothingToTheGameFolder) {
  start(true, true);
  write_jars({{"a.jar", "alpha"}, {"b.jar", ""}});
  vlm::testing::write_file(game_root_ / "modsettings.lsx", mod_settings("\r\n"));
  vlm::testing::write_file(game_root_ / "logs" / "latest.log",
                           "[12:00:00] [main/INFO]: Loading Minecraft 1.20.1 with Fabric Loader 0.15.7\n"
                           "[12:00:01] [main/INFO]: Loading 1 mod:\n\t- alpha 1.0\n\n");
  exec(
      "INSERT INTO installs(id,game_id,name,status,files_json,installed_at,updated_at) VALUES ('inst_1',?1,'m','enabled',?2,'t','t')",
      {game_id_, json::array({(game_root_ / "mods" / "a.jar").string()}).dump()});
  const auto before = digest_tree(game_root_);
  const auto pages = diagnose("6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f909");
  ASSERT_FALSE(pages.empty());
  const json& disk = pages.back()["fabricDisk"];
  ASSERT_EQ(disk["jars"].size(), 2u) << disk.dump();
  EXPECT_EQ(disk["jars"][0]["ownership"], "recorded");
  // The logged mod list names alpha 1.0 on line 3.
  EXPECT_EQ(disk["jars"][0]["logRelation"], json({{"status", "exact"}, {"line", 3}, {"version", "1.0"}}));
  EXPECT_EQ(pages.back()["fabricStartup"]["status"], "selection_reported");
  EXPECT_EQ(digest_tree(game_root_), before);
  EXPECT_TRUE(temporary_entries().empty());
}

}  // namespace
}  // namespace vlm::app::testing
