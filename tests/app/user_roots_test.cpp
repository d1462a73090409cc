// list_user_roots and register_user_root through the dispatcher: a registration is kept and never
// moved, and a root that is a link, the file system's root or overlaps the manager's own data in
// either direction is refused.
#include "fakes/gaming_home.hpp"
#include "games_fixture.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

// Drives the user-root commands against one registered game whose adapter declares a
// registered_user root, profile-mods. SetUp adds the adapter, registers the game and keeps the
// returned id in game_id_, which register_root and listed put into their calls. The plain tests
// cover a repeated registration, the choices offered and unknown ids, while the parameterised
// suite takes one forbidden folder per case. After a refused folder the roots are listed again, so
// a refusal that still wrote or moved a row would fail.
class UserRoots : public GameCommands {
 protected:
  void SetUp() override {
    GameCommands::SetUp();
    json adapter = sample_adapter();
    // The choices test expects this id, these hints and the empty notes back, so a change here has
    // to be made there as well.
    adapter["installRoots"].push_back({{"id", "profile-mods"},
                                       {"kind", "registered_user"},
                                       {"relativePath", "."},
                                       {"platforms", {"windows"}},
                                       {"discoveryHints", {"~/Mods"}},
                                       {"notes", ""}});
    add_adapter(adapter);
    const Reply game = call("register_game", {{"directory", make_game(root_ / "Sample").string()}});
    // A failed registration ends SetUp before an id is read from an error reply, and GoogleTest
    // then skips the test body.
    ASSERT_TRUE(game.ok) << game.value.dump();
    game_id_ = game.value["id"];
  }
  // Returns the whole reply, refused or not, and leaves the checks to the caller. The default id
  // is the root that SetUp declared.
  Reply register_root(const std::string& directory, const std::string& root_id = "profile-mods") {
    return call("register_user_root", {{"gameId", game_id_}, {"rootId", root_id}, {"directory", directory}});
  }
  // A failed call is recorded but its value is still returned, so the caller's comparison runs
  // too. The value maps root id to folder and is {} while nothing is registered.
  json listed() {
    const Reply reply = call("list_user_roots", {{"gameId", game_id_}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }
  std::string game_id_;
};

TEST_F(UserRoots, TheSameFolderTwiceLeavesOneRowAndAnotherFolderIsRefused) {
  EXPECT_EQ(listed(), json::object());
  const fs::path mods = root_ / "profile" / "Mods";
  fs::create_directories(mods);
  fs::create_directories(root_ / "other");
  for (int i = 0; i < 2; ++i) {
    // Both rounds send the path with a trailing slash and expect it back without one. The second
    // must succeed with the same value: repeating a registration is not a conflict.
    const Reply reply = register_root(mods.string() + "/");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, mods.string());
  }
  // This folder exists and is no link, so what stands in its way is the row profile-mods already
  // has.
  const Reply other = register_root((root_ / "other").string());
  ASSERT_FALSE(other.ok);
  EXPECT_EQ(other.value["key"], "error.conflict");
  EXPECT_EQ(other.value["args"]["detail"], "此管理根已登记到其他目录；保留历史恢复路径");
  EXPECT_EQ(listed(), (json{{"profile-mods", mods.string()}}));
}

TEST_F(UserRoots, TheChoicesAreTheAdaptersUserRootsAndThePrefixUserFolder) {
  // The reply calls the adapter's discoveryHints hints and leaves out kind, relativePath and
  // platforms.
  const json root_choice = {{"id", "profile-mods"}, {"hints", {"~/Mods"}}, {"notes", ""}};
  EXPECT_EQ(call("list_user_root_choices", {{"gameId", game_id_}}).value,
            (json{{"roots", {root_choice}}, {"startFolder", nullptr}}))
      << "a game outside Steam and Heroic has no prefix to start in";

  // A Windows game of Steam starts the picker in its Proton prefix's user folder, while it is a
  // folder reached without a link.
  const auto home = vlm::testing::make_gaming_home(home_);
  register_game("game_skyrim", "Skyrim", home.skyrim);
  {
    // The inner block releases the database lock before the next command runs.
    auto locked = state().db.lock();
    ASSERT_TRUE(locked->execute("UPDATE games SET adapter_slug='sample-game',steam_app_id='489830' WHERE id='game_skyrim'"));
  }
  EXPECT_EQ(call("list_user_root_choices", {{"gameId", "game_skyrim"}}).value,
            (json{{"roots", {root_choice}}, {"startFolder", home.skyrim_user_folder.string()}}));
  // After the rename and the link the old path still resolves to the same contents, so a check for
  // existence alone would pass. startFolder becomes null because the way there now leads through a
  // link.
  fs::rename(home.compat_data, home_ / "elsewhere");
  fs::create_directory_symlink(home_ / "elsewhere", home.compat_data);
  EXPECT_EQ(call("list_user_root_choices", {{"gameId", "game_skyrim"}}).value["startFolder"], nullptr);
  EXPECT_EQ(call("list_user_root_choices", {{"gameId", "game_nope"}}).value["args"]["detail"], "游戏: game_nope");
}

TEST_F(UserRoots, AGameRootIdIsNotAUserRoot) {
  // The folder is real, so the refusal comes from the root id.
  fs::create_directories(root_ / "m");
  const Reply reply = register_root((root_ / "m").string(), "game-root");
  EXPECT_EQ(reply.value, invalid_reply("不是适配包声明的用户管理根"));
}

TEST_F(UserRoots, AnUnknownGameIsNotFound) {
  const Reply reply = call("list_user_roots", {{"gameId", "game_nope"}});
  EXPECT_EQ(reply.value["args"]["detail"], "游戏: game_nope");
}

// The directory is a function because root_ and the state do not exist yet when the parameters are
// listed. Some cases also create their folder or link in it.
struct RootCase {
  std::string name;
  std::function<std::string(const fs::path& root, const AppState& state)> directory;
  std::string key;
  std::string detail;
};

class UserRootRefusals : public UserRoots, public ::testing::WithParamInterface<RootCase> {};

TEST_P(UserRootRefusals, RefusesTheFolderAndRegistersNothing) {
  const Reply reply = register_root(GetParam().directory(root_, state()));
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["key"], GetParam().key);
  // An empty detail selects the comparison of the full message instead of args.detail.
  if (GetParam().detail.empty()) {
    EXPECT_EQ(reply.value["message"], "权限被拒绝: 请选择实际存在且非符号链接的目录");
  } else {
    EXPECT_EQ(reply.value["args"]["detail"], GetParam().detail);
  }
  EXPECT_EQ(listed(), json::object());
}

// The first three cases cover overlap in both directions: a folder inside the data root, the data
// root itself, and root_ above it. Case names become part of the test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Folders, UserRootRefusals,
    ::testing::Values(RootCase{"InsideTheDataRoot",
                               [](const fs::path&, const AppState& s) { return s.roots.mods_dir().string(); },
                               "error.denied", "用户管理根不能包含管理器数据或整个文件系统"},
                      RootCase{"TheDataRootItself",
                               [](const fs::path&, const AppState& s) { return s.roots.data_root.string(); }, "error.denied",
                               "用户管理根不能包含管理器数据或整个文件系统"},
                      RootCase{"AboveTheDataRoot", [](const fs::path& r, const AppState&) { return r.string(); },
                               "error.denied", "用户管理根不能包含管理器数据或整个文件系统"},
                      RootCase{"TheFileSystemRoot", [](const fs::path&, const AppState&) { return std::string("/"); },
                               "error.denied", "用户管理根不能包含管理器数据或整个文件系统"},
                      RootCase{"ALink",
                               [](const fs::path& r, const AppState&) {
                                 // The target is an ordinary folder, so it is the link itself that
                                 // gets refused.
                                 fs::create_directories(r / "real");
                                 fs::create_directory_symlink(r / "real", r / "link");
                                 return (r / "link").string();
                               },
                               "game.choose_real_directory", ""},
                      RootCase{"AFile",
                               [](const fs::path& r, const AppState&) {
                                 vlm::testing::write_file(r / "f", "x");
                                 return (r / "f").string();
                               },
                               "game.choose_real_directory", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::app::testing
