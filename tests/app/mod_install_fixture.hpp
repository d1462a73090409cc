// A real start-up with a registered game folder ("Game.exe", a plugin and a texture), an adapter row
// whose "data" mod type installs an archive's "Data" folder into it, and the steps the install
// tests share: archives packed by 7-Zip into the downloads folder, plan_install, apply_plan and
// list_installs through the dispatcher, and direct reads of manager.db.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "command_answers.hpp"
#include "dispatcher_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "mods/mod_installs/install_test_support.hpp"

namespace vlm::app::testing {

namespace fs = std::filesystem;

using nlohmann::json;
using nlohmann::ordered_json;
using vlm::testing::digest_tree;
using vlm::testing::read_file;
using vlm::testing::write_file;

// Builds the state the install commands work on, then offers thin wrappers around them. SetUp
// starts the application, writes the game files and inserts two linked rows: an adapter in
// plugins, and a game that names it by slug and version. A test usually goes from pack to request
// to plan_install to apply, which install chains into one call. Commands run through the
// dispatcher, while exec, scalar and count go straight to the same database to prepare or check
// rows. The state pointer and the game path are usable once SetUp has finished.
inline constexpr std::string_view kGame = "game_mods";
// Both warnings are matched in full against a plan's list, so a change of wording in the planner
// has to be repeated here.
inline constexpr std::string_view kNotEnabledWarning = "安装文件不等于加载器已启用；代码、游戏版本和依赖仍需审查";
inline constexpr std::string_view kNoShaWarning = "没有来源 SHA-256；计算出的本地 hash 不证明来源真实性";

// An adapter whose "data" mod type installs what an archive holds below "Data" into the game folder.
inline nlohmann::json test_adapter() {
  // The notes of the mod type and of the load order come back as plan warnings, so tests depend on
  // their wording. The root's relative path "." is the game folder itself, and strip_prefix turns
  // "Data/mod.esp" into "mod.esp" there.
  return json::parse(R"({
    "schemaVersion": 1, "slug": "test-game", "name": "Test Game Adapter", "version": "1.0.0",
    "platforms": ["windows"],
    "markers": [{"path": "Game.exe", "kind": "file", "required": true, "platforms": ["windows"]}],
    "steamAppId": null,
    "installRoots": [{"id": "game-root", "kind": "game", "relativePath": ".", "platforms": ["windows"],
                      "discoveryHints": [], "notes": ""}],
    "modTypes": [{"id": "data", "name": "Data mod", "root": "game-root", "extensions": ["esp"],
                  "notes": "Data mods go to the game folder"}],
    "archiveRules": [{"modType": "data", "layout": "strip_prefix", "sourcePrefix": "Data", "requiredFiles": [],
                      "notes": ""}],
    "loadOrder": {"kind": "none", "paths": [], "notes": "No load order"},
    "savePaths": [], "logPaths": [], "uninstallNotes": ["Remove the files the mod added."],
    "sources": [{"title": "Modding guide", "url": "https://example.org/guide", "checkedAt": "2026-03-01"}], "gameName": "Test Game"
  })");
}

// Top-level keys in the order of the text: {"b":1,"a":2} gives b, then a. Plain json would sort
// them and hide a changed field order.
inline std::vector<std::string> keys_of(const std::string& text) {
  const ordered_json parsed = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

class ModInstallCommands : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the code below would go on with an application that may not have started.
    if (HasFatalFailure()) return;
    state_ = app_->try_state<AppState>();
    ASSERT_NE(state_, nullptr);
    // Resolves symbolic links in the temp path, so that paths in answers can be compared as text.
    // "game" is appended afterwards because canonical needs an existing path.
    game_ = fs::canonical(dir_.path()) / "game";
    write_file(game_ / "Game.exe", "MZ game");
    write_file(game_ / "base.esp", "the game's own plugin");
    write_file(game_ / "textures" / "sky.dds", "sky");
    // pack writes its archives here and needs the folder to exist.
    fs::create_directories(state_->roots.downloads_dir());
    const json adapter = test_adapter();
    exec(
        "INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,created_at,updated_at) "
        "VALUES ('test-game','Test Game Adapter','Test Game','1.0.0','external','/p',?1,'t','t')",
        {adapter.dump()});
    // The adapter slug and version repeat those of the plugins row; planning finds the "data" mod
    // type through them.
    exec(
        "INSERT INTO games (id,name,slug,root_path,platform,adapter_slug,adapter_version,created_at,updated_at) "
        "VALUES (?1,'Test Game','test-game',?2,'windows','test-game','1.0.0','t','t')",
        {std::string(kGame), game_.native()});
  }
  // A fatal assertion needs a void function, and it leaves this helper alone: the calling test
  // runs on after a failed statement.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto done = state_->db.lock()->execute(sql, params);
    ASSERT_TRUE(done) << done.error().debug();
  }
  // A failed query is recorded as a test failure and yields an empty string, so the caller's
  // comparison still runs.
  std::string scalar(const std::string& sql, const std::string& param) {
    // What lock() returns is a temporary that ends with this statement, so it is gone before the
    // next command is dispatched.
    auto value = state_->db.lock()->query_scalar<std::string>(sql, {param});
    EXPECT_TRUE(value) << sql;
    return value.value_or("");
  }
  // An empty param means the statement has no placeholder, so an empty string cannot be bound
  // through this helper. A failed query gives -1, which no row count can equal.
  std::int64_t count(const std::string& sql, const std::string& param = {}) {
    auto value = param.empty() ? state_->db.lock()->query_scalar<std::int64_t>(sql)
                               : state_->db.lock()->query_scalar<std::int64_t>(sql, {param});
    EXPECT_TRUE(value) << sql;
    return value.value_or(-1);
  }

  json ok(const std::string& command, const json& args) { return expect_answer(*app_, command, args); }
  std::string refused(const std::string& command, const json& args) { return expect_refusal(*app_, command, args); }

  // Files below `tree` packed by 7-Zip into the downloads folder as `name` ("zip" or "7z" by its
  // extension); the archive's path.
  fs::path pack(const std::map<std::string, std::string>& files, const std::string& name) {
    // The archive's name is part of the source folder, so "first.zip" and "second.zip" in one test
    // do not mix. Packing twice under one name would keep the files of the first call.
    const fs::path tree = dir_ / ("tree-" + name);
    for (const auto& [path, content] : files) write_file(tree / path, content);
    const fs::path archive = state_->roots.downloads_dir() / name;
    vlm::testing::pack_tree_with_7zz(tree, archive);
    return archive;
  }

  // The smallest request the tests use. It sets no source, version or replaceInstallId; tests add
  // those to the returned object.
  json request(const fs::path& archive, const std::string& name) {
    return json{{"gameId", kGame},
                {"artifactPath", archive.native()},
                {"filename", archive.filename().native()},
                {"name", name},
                {"modType", "data"}};
  }

  // A finished download of `archive` from a mod site, as the downloads record it.
  void record_download(const fs::path& archive, const std::string& artifact_id, const std::string& version_id) {
    // The receipt is made from the archive on disk, so pack has to run first.
    const std::string receipt = vlm::testing::finished_download_receipt(archive, artifact_id);
    ASSERT_FALSE(receipt.empty());
    // The path is stored in the same form that request sends as artifactPath. Parameter 5 fills
    // both version_id and version.
    exec(
        "INSERT INTO download_artifacts (id,path,filename,artifact_json,source_id,project_id,version_id,name,version,"
        "created_at) VALUES (?1,?2,?3,?4,'modrinth','proj-1',?5,'Rock Pack',?5,'t')",
        {artifact_id, archive.native(), archive.filename().native(), receipt, version_id});
  }

  json plan_install(const json& request) { return ok("plan_install", json{{"request", request}}); }
  void apply(const std::string& plan_id) { ok("apply_plan", json{{"planId", plan_id}}); }
  // Reads the status a client would see in list_installs instead of the table column, and gives
  // "absent" when the id is not listed.
  std::string install_status(const std::string& install_id) {
    for (const auto& install : ok("list_installs", json{{"gameId", kGame}})) {
      if (install["id"] == install_id) return install["status"].get<std::string>();
    }
    return "absent";
  }
  // Plans and applies an install of `files`; its install id.
  std::string install(const std::map<std::string, std::string>& files, const std::string& archive_name,
                      const std::string& name) {
    const json plan = plan_install(request(pack(files, archive_name), name));
    apply(plan["plan"]["id"].get<std::string>());
    return plan["installId"];
  }

  // Owned by the application and looked up anew for each test; the helpers need it set.
  const AppState* state_ = nullptr;
  fs::path game_;
};

}  // namespace vlm::app::testing
