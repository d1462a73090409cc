// read_logs and diagnose_game through the dispatcher of a started application: declared logs are
// read page by page from the registered game folder, every refusal is the paging registry's or
// the diagnosis' own, a changed scope ends the reading, no scratch folder outlives a run, and
// nothing in the game folder is written.
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>

#include "fakes/node_scripts.hpp"
#include "games_fixture.hpp"
#include "mods/diagnostics_bethesda/tes4_writer.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

constexpr const char* kFirstLimitation =
    "逐页读取适配包声明的日志和顺序文件，不递归日志子目录；续页期间文件变化会停止读取该文件。";

class DiagnosticsCommands : public GameCommands {
 protected:
  // Registers a game whose adapter declares these log paths under the game root.
  void start(const std::vector<std::string>& log_paths, bool plugin_list = false, const std::string& slug = "") {
    json adapter = sample_adapter();
    if (!slug.empty()) adapter["slug"] = slug;
    if (plugin_list) {
      adapter["installRoots"].push_back({{"id", "data"},
                                         {"kind", "game"},
                                         {"relativePath", "Data"},
                                         {"platforms", {"windows"}},
                                         {"discoveryHints", json::array()},
                                         {"notes", ""}});
      adapter["loadOrder"] = {{"kind", "bethesda_plugins"},
                              {"paths", {{{"root", "game-root"}, {"path", "Plugins.txt"}, {"platforms", {"windows"}}}}},
                              {"notes", ""}};
    }
    adapter["installRoots"].push_back({{"id", "profile-mods"},
                                       {"kind", "registered_user"},
                                       {"relativePath", "."},
                                       {"platforms", {"windows"}},
                                       {"discoveryHints", {"~/Mods"}},
                                       {"notes", ""}});
    for (const auto& path : log_paths) {
      adapter["logPaths"].push_back({{"root", "game-root"}, {"path", path}, {"platforms", {"windows"}}});
    }
    add_adapter(adapter);
    game_root_ = make_game(root_ / "Sample");
    fs::create_directories(game_root_ / "logs");
    const Reply game = call("register_game", {{"directory", game_root_.string()}});
    ASSERT_TRUE(game.ok) << game.value.dump();
    game_id_ = game.value["id"];
  }

  Reply read_logs(const json& options = nullptr, const std::string& command = "read_logs") {
    json args = {{"gameId", game_id_}};
    if (!options.is_null()) args["options"] = options;
    return call(command, args);
  }

  void write_log(const std::string& name, const std::string& content) {
    std::ofstream out(game_root_ / "logs" / name, std::ios::binary);
    out << content;
  }

  void wait_for_workers() {
    for (int i = 0; i < 1000 && page_tasks::workers_running() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(page_tasks::workers_running(), 0u);
  }

  // What is left in the temporary folder (the scratch folders of runs would be here).
  std::vector<std::string> temporary_entries() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(tmp_)) out.push_back(entry.path().filename().string());
    return out;
  }

  static json page_request(const std::string& key, const std::string& id, bool cancel = false) {
    json page = {{key, id}};
    if (cancel) page["cancel"] = true;
    return {{"page", page}};
  }
  // The first page of reading `id`, cut at 10,000 bytes so that more pages follow.
  Reply first_short_page(const std::string& id) {
    json options = page_request("requestId", id);
    options["maxTotalBytes"] = 10'000;
    return read_logs(options);
  }
  // The next page of `id` once the game's scope changed: refused, and nothing of the reading stays.
  void expect_scope_change_ends(const std::string& id) {
    const Reply next = read_logs(page_request("cursor", id));
    ASSERT_FALSE(next.ok) << next.value.dump();
    EXPECT_NE(next.value["message"].get<std::string>().find("诊断范围已变化，请重新开始诊断"), std::string::npos)
        << next.value.dump();
    wait_for_workers();
    EXPECT_TRUE(temporary_entries().empty());
  }

  fs::path game_root_;
  std::string game_id_;
};

TEST_F(DiagnosticsCommands, MissingDeclaredLogIsReportedMissing) {
  start({"logs/absent.log"});
  const Reply reply = read_logs();
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  ASSERT_EQ(reply.value["files"].size(), 1u);
  const json& file = reply.value["files"][0];
  EXPECT_EQ(file["status"], "missing");
  EXPECT_EQ(file["kind"], "log");
  ASSERT_EQ(file["notes"].size(), 1u);
  EXPECT_TRUE(file["notes"][0].get<std::string>().starts_with("IO 错误: ")) << file.dump();
  EXPECT_TRUE(reply.value["nextCursor"].is_null());
  EXPECT_EQ(reply.value["gameId"], game_id_);
  EXPECT_EQ(reply.value["adapterSlug"], "sample-game");
  const auto& limitations = reply.value["limitations"];
  EXPECT_NE(std::find(limitations.begin(), limitations.end(), kFirstLimitation), limitations.end());
}

TEST_F(DiagnosticsCommands, PagingRefusals) {
  start({"logs/big.log"});
  write_log("big.log", std::string(40'000, 'x'));

  const Reply zero = read_logs({{"maxFiles", 0}});
  ASSERT_FALSE(zero.ok);
  EXPECT_EQ(zero.value["message"], "无效输入: 诊断分页参数必须为正数");

  const Reply bad_id = read_logs(page_request("cursor", "not-a-uuid"));
  ASSERT_FALSE(bad_id.ok);
  EXPECT_NE(bad_id.value["message"].get<std::string>().find("分页游标或请求 ID 不是有效的 UUID"), std::string::npos);

  // One page only: its id is unknown afterwards.
  const std::string once = "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f001";
  const Reply whole = read_logs(page_request("requestId", once));
  ASSERT_TRUE(whole.ok) << whole.value.dump();
  EXPECT_TRUE(whole.value["nextCursor"].is_null());
  const Reply after = read_logs(page_request("cursor", once));
  ASSERT_FALSE(after.ok);
  EXPECT_NE(after.value["message"].get<std::string>().find("分页任务不存在或已结束，请重新开始"), std::string::npos);

  // Sixteen unfinished readings hold every place; the seventeenth is refused.
  std::vector<std::string> ids;
  for (int k = 0; k < 16; ++k) {
    char id[37];
    std::snprintf(id, sizeof id, "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f1%02d", k);
    ids.emplace_back(id);
    const Reply first = first_short_page(ids.back());
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value["nextCursor"], ids.back());
  }
  const Reply seventeenth = first_short_page("6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f200");
  ASSERT_FALSE(seventeenth.ok);
  EXPECT_NE(seventeenth.value["message"].get<std::string>().find("运行中的分页任务过多，请取消旧任务后重试"),
            std::string::npos);
  for (const auto& id : ids) {
    const Reply cancelled = read_logs(page_request("requestId", id, true));
    ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  }
  wait_for_workers();
  EXPECT_TRUE(temporary_entries().empty());
}

TEST_F(DiagnosticsCommands, UserRootRegisteredBetweenPagesEndsTheReading) {
  start({"logs/big.log"});
  write_log("big.log", std::string(30'000, 'x'));
  const std::string id = "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f301";
  const Reply first = first_short_page(id);
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_EQ(first.value["nextCursor"], id);

  fs::create_directories(root_ / "ProfileMods");
  const Reply registered = call(
      "register_user_root",
      {{"gameId", game_id_}, {"rootId", "profile-mods"}, {"directory", (root_ / "ProfileMods").string()}});
  ASSERT_TRUE(registered.ok) << registered.value.dump();

  expect_scope_change_ends(id);
}

TEST_F(DiagnosticsCommands, LinkedLogIsDeniedAndAppendedLogStops) {
  // A declared path through a link is refused while it is resolved (an issue); a link found in a
  // declared log folder is refused when it is opened (a record).
  start({"logs/link.log", "links", "logs/grow.log"});
  fs::create_directories(root_ / "outside");
  fs::create_directories(game_root_ / "links");
  vlm::testing::write_file(root_ / "outside" / "secret.log", "secret\n");
  fs::create_symlink(root_ / "outside" / "secret.log", game_root_ / "logs" / "link.log");
  fs::create_symlink(root_ / "outside" / "secret.log", game_root_ / "links" / "secret.log");
  write_log("grow.log", std::string(25'000, 'a'));

  const std::string id = "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f401";
  const Reply first = first_short_page(id);
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_EQ(first.value["issues"].size(), 1u) << first.value.dump();
  EXPECT_EQ(first.value["issues"][0]["path"], "logs/link.log");
  EXPECT_NE(first.value["issues"][0]["message"].get<std::string>().find("诊断不跟随符号链接: "), std::string::npos)
      << first.value.dump();
  ASSERT_GE(first.value["files"].size(), 1u);
  const json& linked = first.value["files"][0];
  ASSERT_EQ(linked["status"], "denied") << first.value.dump();
  EXPECT_EQ(linked["file"], (game_root_ / "links" / "secret.log").string());
  ASSERT_EQ(linked["notes"].size(), 1u);
  EXPECT_NE(linked["notes"][0].get<std::string>().find("诊断不跟随符号链接: "), std::string::npos) << linked.dump();
  ASSERT_EQ(first.value["nextCursor"], id);

  {
    std::ofstream out(game_root_ / "logs" / "grow.log", std::ios::app);
    out << "more\n";
  }
  const Reply next = read_logs(page_request("cursor", id));
  ASSERT_TRUE(next.ok) << next.value.dump();
  const json& stopped = next.value["files"][0];
  EXPECT_EQ(stopped["status"], "io_error");
  EXPECT_NE(stopped["notes"][0].get<std::string>().find("读取期间文件有变化；请重新开始诊断"), std::string::npos)
      << stopped.dump();
  EXPECT_TRUE(next.value["nextCursor"].is_null());
}

TEST_F(DiagnosticsCommands, LongLineRunsOverTwelvePages) {
  start({"logs/big.log"});
  write_log("big.log", std::string(3'000'000, 'x'));
  const std::string id = "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f501";
  Reply reply = read_logs(page_request("requestId", id));
  std::vector<json> pages;
  while (true) {
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    pages.push_back(reply.value);
    if (reply.value["nextCursor"].is_null()) break;
    ASSERT_LT(pages.size(), 20u);
    reply = read_logs(page_request("cursor", id));
  }
  ASSERT_EQ(pages.size(), 12u);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const json& part = pages[k]["files"][0];
    if (k < 11) EXPECT_EQ(part["bytesRead"], 262'144) << k;
    EXPECT_EQ(part["continues"], k < 11) << k;
    EXPECT_EQ(part["continued"], k > 0) << k;
    EXPECT_EQ(part["lines"].empty(), k < 11) << k;
  }
  const json& line = pages.back()["files"][0]["lines"][0];
  EXPECT_EQ(line["number"], 1);
  EXPECT_EQ(line["text"].get<std::string>().size(), 2048u);
  EXPECT_EQ(line["truncated"], true);
}

TEST_F(DiagnosticsCommands, DiagnoseGameSummarisesWhatItRead) {
  start({"logs/game.log"});
  struct Case {
    std::string log;
    std::string status;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"started\nMissing dependency: foo\n", "findings", "日志提示可能缺少依赖或存在不兼容依赖；未解算版本或自动下载"},
      {"No errors, 1 missing dependency\n", "unknown", "未在已检查的有限证据中识别到受支持模式；不表示游戏健康或故障已解决"},
  };
  for (const auto& c : cases) {
    write_log("game.log", c.log);
    const Reply reply = read_logs(nullptr, "diagnose_game");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["status"], c.status) << c.log;
    EXPECT_EQ(reply.value["gameId"], game_id_);
    ASSERT_EQ(reply.value["causes"].size(), 1u) << reply.value.dump();
    const json& cause = reply.value["causes"][0];
    EXPECT_EQ(cause["summary"], c.cause);
    EXPECT_TRUE(reply.value["logs"]["nextCursor"].is_null());
    EXPECT_EQ(reply.value["unknowns"][0], "没有运行游戏或校验加载器 ABI；没有完整依赖解算、存档兼容性验证或自动排序。");
    if (c.status == "unknown") {
      EXPECT_EQ(cause["kind"], "unknown");
      EXPECT_TRUE(cause["evidenceIds"].empty());
      EXPECT_TRUE(reply.value["evidence"].empty());
      EXPECT_TRUE(reply.value["repairSuggestions"].empty());
      continue;
    }
    EXPECT_EQ(cause["kind"], "dependency");
    EXPECT_EQ(cause["basis"], "heuristic");
    EXPECT_EQ(cause["evidenceIds"], json::array({"e1"}));
    const json& evidence = reply.value["evidence"][0];
    EXPECT_EQ(evidence["id"], "e1");
    EXPECT_EQ(evidence["source"], "log");
    EXPECT_EQ(evidence["line"], 2);
    EXPECT_EQ(evidence["text"], "Missing dependency: foo");
    EXPECT_EQ(evidence["file"], (game_root_ / "logs" / "game.log").string());
    ASSERT_EQ(reply.value["repairSuggestions"].size(), 1u);
    EXPECT_EQ(reply.value["repairSuggestions"][0]["kind"], "dependency");
  }
}

TEST_F(DiagnosticsCommands, FabricStartupComesFromLatestLog) {
  start({"logs/latest.log"}, false, "minecraft-java");
  const std::string startup = "[12:00:00] [main/INFO]: Loading Minecraft 1.20.1 with Fabric Loader 0.15.7\n";
  write_log("latest.log", startup + "[12:00:01] [main/INFO]: ready\n");
  const Reply reply = read_logs(nullptr, "diagnose_game");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const json& section = reply.value["fabricStartup"];
  EXPECT_EQ(section["status"], "startup_observed") << section.dump();
  EXPECT_EQ(section["file"], "logs/latest.log");
  EXPECT_EQ(section["gameVersion"], "1.20.1");
  EXPECT_EQ(section["loaderVersion"], "0.15.7");
  EXPECT_EQ(section["startupLine"], 1);
  EXPECT_EQ(section["modifiedAt"], reply.value["logs"]["files"][0]["modifiedAt"]);

  write_log("latest.log", startup + startup);
  const Reply twice = read_logs(nullptr, "diagnose_game");
  ASSERT_TRUE(twice.ok) << twice.value.dump();
  EXPECT_EQ(twice.value["fabricStartup"]["status"], "ambiguous");
  const json& ambiguous = twice.value["fabricStartup"];
  EXPECT_TRUE(!ambiguous.contains("gameVersion") || ambiguous["gameVersion"].is_null()) << ambiguous.dump();
  // read_logs runs no check.
  const Reply plain = read_logs();
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_FALSE(plain.value.contains("fabricStartup"));
}

TEST_F(DiagnosticsCommands, LogFolderListsItsOwnTextFilesOnly) {
  start({"folder", "linked"});
  fs::create_directories(game_root_ / "folder" / "sub");
  vlm::testing::write_file(game_root_ / "folder" / "a.log", "a\n");
  vlm::testing::write_file(game_root_ / "folder" / "b.TXT", "b\n");
  vlm::testing::write_file(game_root_ / "folder" / "c.dat", "c\n");
  vlm::testing::write_file(game_root_ / "folder" / "sub" / "deep.log", "deep\n");
  fs::create_directories(root_ / "elsewhere");
  vlm::testing::write_file(root_ / "elsewhere" / "other.log", "other\n");
  fs::create_directory_symlink(root_ / "elsewhere", game_root_ / "linked");
  const Reply reply = read_logs();
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  std::set<std::string> files;
  for (const auto& file : reply.value["files"]) files.insert(file["file"].get<std::string>());
  EXPECT_EQ(files,
            (std::set<std::string>{(game_root_ / "folder" / "a.log").string(), (game_root_ / "folder" / "b.TXT").string()}));
  // The linked folder is refused, never listed.
  ASSERT_EQ(reply.value["issues"].size(), 1u) << reply.value.dump();
  EXPECT_EQ(reply.value["issues"][0]["path"], "linked");
  EXPECT_NE(reply.value["issues"][0]["message"].get<std::string>().find("诊断不跟随符号链接: "), std::string::npos)
      << reply.value.dump();
}

// The adapter names files as the Windows game sees them, whatever their letter case; on a
// case-sensitive disk the file of another spelling is read under its own name.
TEST_F(DiagnosticsCommands, ADeclaredPathInAnotherCaseIsReadUnderItsOwnSpelling) {
  start({"LOGS/Startup.Log", "logs/absent.log"});
  write_log("startup.log", "ready\n");
  const Reply reply = read_logs();
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  std::map<std::string, std::string> statuses;
  for (const auto& file : reply.value["files"]) statuses[file["file"].get<std::string>()] = file["status"];
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{(game_root_ / "logs" / "startup.log").string(), "read"},
                                                          {(game_root_ / "logs" / "absent.log").string(), "missing"}}))
      << reply.value.dump();
  EXPECT_TRUE(reply.value["issues"].empty()) << reply.value.dump();
}

TEST_F(DiagnosticsCommands, LegacyEncodedLogIsDecodedAsNodeDecodesIt) {
  start({"logs/legacy.log"});
  struct Case {
    std::string option;  // legacyLogEncoding
    std::string codec;   // iconv-lite's name for the writer
    std::string label;   // the label Node's TextDecoder reads it under
    std::string text;
  };
  const std::vector<Case> cases = {
      {"gbk", "gbk", "gb18030", "加载模组失败：缺少依赖 fabric-api\n第二行，€\n"},
      {"big5", "big5", "big5", "載入模組失敗：缺少相依元件\n設定檔已損壞\n"},
      {"shift_jis", "shiftjis", "shift_jis", "モッドの読み込みに失敗しました\nｶﾀｶﾅ 半角\n"},
      {"windows-1251", "windows-1251", "windows-1251", "Ошибка загрузки мода\nвторая строка\n"},
      {"windows-1252", "windows-1252", "windows-1252", "Café crème, déjà vu\nzweite Zeile\n"},
  };
  const std::string path = (game_root_ / "logs" / "legacy.log").string();
  for (const auto& c : cases) {
    vlm::testing::write_in_legacy_encoding(path, c.text, c.codec);
    const json expected = vlm::testing::node_decoded_lines(path, c.label);
    const Reply reply = read_logs({{"legacyLogEncoding", c.option}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const json& file = reply.value["files"][0];
    EXPECT_EQ(file["status"], "read") << c.option << " " << file.dump();
    EXPECT_EQ(file["encoding"], c.option);
    json lines = json::array();
    for (const auto& line : file["lines"]) lines.push_back(line["text"]);
    EXPECT_EQ(lines, expected) << c.option;
    // The text the test began with, so the decoder (not a pass-through) did the work.
    EXPECT_EQ(lines[0], c.text.substr(0, c.text.find('\n'))) << c.option;
  }
  // Without the option the same bytes are not guessed at.
  const Reply unset = read_logs();
  ASSERT_TRUE(unset.ok) << unset.value.dump();
  EXPECT_EQ(unset.value["files"][0]["status"], "unknown_encoding") << unset.value.dump();
  EXPECT_TRUE(unset.value["files"][0]["lines"].empty());
}

TEST_F(DiagnosticsCommands, GameFolderSwappedBetweenPagesEndsTheReading) {
  start({"logs/big.log"});
  write_log("big.log", std::string(30'000, 'x'));
  const std::string id = "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f311";
  const Reply first = first_short_page(id);
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_EQ(first.value["nextCursor"], id);

  // Another folder with the same content now stands at the registered path.
  const fs::path moved = root_ / "Sample.moved";
  fs::rename(game_root_, moved);
  fs::copy(moved, game_root_, fs::copy_options::recursive);

  expect_scope_change_ends(id);
  // A new reading of the folder now at that path starts afresh.
  const Reply again = read_logs();
  ASSERT_TRUE(again.ok) << again.value.dump();
}

// A plugin in Data declaring these masters.
void write_plugin(const fs::path& path, const std::vector<std::string>& masters) {
  vlm::diagnostics::Tes4Writer writer;
  writer.subrecord("HEDR", vlm::diagnostics::Bytes(12, 0));
  for (const auto& master : masters) writer.master(master);
  const auto bytes = writer.bytes();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(DiagnosticsCommands, PluginWhoseMasterIsAbsentFromData) {
  start({}, true);
  vlm::testing::write_file(game_root_ / "Plugins.txt", "# list\n*Foo.esp\n");
  write_plugin(game_root_ / "Data" / "Foo.esp", {"Base.esm"});
  const Reply reply = read_logs(nullptr, "diagnose_game");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const json& section = reply.value["bethesdaPlugins"];
  EXPECT_EQ(section["status"], "partial") << section.dump();
  ASSERT_EQ(section["plugins"].size(), 1u);
  const json& plugin = section["plugins"][0];
  EXPECT_EQ(plugin["name"], "Foo.esp");
  EXPECT_EQ(plugin["listLine"], 2);
  EXPECT_EQ(plugin["headerStatus"], "parsed");
  EXPECT_EQ(plugin["masters"], json::array({"Base.esm"}));
  EXPECT_EQ(plugin["missingMasters"], json::array({"Base.esm"}));
  EXPECT_EQ(plugin["unlistedMasters"], json::array({"Base.esm"}));
  EXPECT_EQ(section["notes"][0],
            "只读取 Plugins.txt 中声明且启用的 Data/*.esp|*.esm|*.esl；不扫描归档、BSA/BA2、MO2/VFS 或其他目录。");
  // The absent master is a dependency cause resting on the plugin's header.
  EXPECT_EQ(reply.value["status"], "findings");
  ASSERT_EQ(reply.value["causes"].size(), 1u) << reply.value.dump();
  EXPECT_EQ(reply.value["causes"][0]["kind"], "dependency");
  EXPECT_EQ(reply.value["causes"][0]["basis"], "observed");
  ASSERT_EQ(reply.value["evidence"].size(), 1u);
  EXPECT_EQ(reply.value["evidence"][0]["source"], "bethesda_plugin_header");
  EXPECT_EQ(reply.value["evidence"][0]["line"], 2);
  EXPECT_NE(reply.value["evidence"][0]["text"].get<std::string>().find("的 TES4 MAST 主文件不存在: Base.esm"),
            std::string::npos);
  // The list is read as a load-order file, and read_logs runs no check.
  EXPECT_EQ(reply.value["logs"]["files"][0]["kind"], "load_order");
  const Reply plain = read_logs();
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_FALSE(plain.value.contains("bethesdaPlugins"));
}

TEST_F(DiagnosticsCommands, MasterEnabledAfterThePlugin) {
  start({}, true);
  vlm::testing::write_file(game_root_ / "Plugins.txt", "*Foo.esp\n*Base.esm\n");
  write_plugin(game_root_ / "Data" / "Foo.esp", {"Base.esm"});
  write_plugin(game_root_ / "Data" / "Base.esm", {});
  const Reply reply = read_logs(nullptr, "diagnose_game");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const json& section = reply.value["bethesdaPlugins"];
  EXPECT_EQ(section["status"], "partial");
  ASSERT_EQ(section["plugins"].size(), 2u);
  EXPECT_EQ(section["plugins"][0]["mastersAfterPlugin"], json::array({"Base.esm"}));
  EXPECT_TRUE(section["plugins"][0]["missingMasters"].empty());
  EXPECT_TRUE(section["plugins"][1]["mastersAfterPlugin"].empty());
  EXPECT_EQ(section["plugins"][1]["loadOrder"], 2);
}

TEST_F(DiagnosticsCommands, SeventeenEnabledPluginsTakeTwoPages) {
  start({}, true);
  std::string list;
  for (int k = 0; k < 17; ++k) {
    const std::string name = "P" + std::to_string(k) + ".esp";
    list += "*" + name + "\n";
    write_plugin(game_root_ / "Data" / name, {});
  }
  vlm::testing::write_file(game_root_ / "Plugins.txt", list);
  const std::string id = "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f701";
  const Reply first = read_logs(page_request("requestId", id), "diagnose_game");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["logs"]["nextCursor"], id);
  EXPECT_EQ(first.value["bethesdaPlugins"]["plugins"].size(), 16u);
  EXPECT_EQ(first.value["bethesdaPlugins"]["status"], "scanned");
  EXPECT_EQ(first.value["logs"]["files"][0]["continues"], true);
  const Reply second = read_logs(page_request("cursor", id), "diagnose_game");
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_TRUE(second.value["logs"]["nextCursor"].is_null());
  ASSERT_EQ(second.value["bethesdaPlugins"]["plugins"].size(), 1u);
  EXPECT_EQ(second.value["bethesdaPlugins"]["plugins"][0]["name"], "P16.esp");
  EXPECT_EQ(second.value["logs"]["files"][0]["continued"], true);
  EXPECT_EQ(second.value["bethesdaPlugins"]["notes"].size(), 1u);
  wait_for_workers();
  EXPECT_TRUE(temporary_entries().empty());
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

TEST_F(DiagnosticsCommands, ReadingWritesNothingToTheGameFolder) {
  start({"logs/a.log", "logs/cp.log", "logs/bin.log", "logs/absent.log"});
  write_log("a.log", std::string(300'000, 'a') + "\nend\n");
  write_log("cp.log", "Caf\xE9\n");
  write_log("bin.log", std::string("a\0b", 3));
  const auto before = digest_tree(game_root_);
  for (const std::string command : {"read_logs", "diagnose_game"}) {
    const std::string id = command == "read_logs" ? "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f601"
                                                  : "6f1d7a38-4bb4-4c7e-9a1e-3a55e8a5f602";
    json options = page_request("requestId", id);
    options["legacyLogEncoding"] = "windows-1252";
    Reply reply = read_logs(options, command);
    for (int pages = 1; reply.ok; ++pages) {
      const json& logs = command == "read_logs" ? reply.value : reply.value["logs"];
      if (logs["nextCursor"].is_null()) break;
      ASSERT_LT(pages, 50);
      reply = read_logs(page_request("cursor", id), command);
    }
    ASSERT_TRUE(reply.ok) << reply.value.dump();
  }
  EXPECT_EQ(digest_tree(game_root_), before);
  wait_for_workers();
  EXPECT_TRUE(temporary_entries().empty());
}

}  // namespace
}  // namespace vlm::app::testing
