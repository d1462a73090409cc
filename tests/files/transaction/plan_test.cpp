// Validation of operations into a plan: the refusals of plan shapes, the path guard's places,
// the review flag and what planning records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "files/transaction/apply.hpp"
#include "files/transaction/path_rules.hpp"
#include "files/transaction/plan.hpp"

namespace vlm::transaction::testing {
namespace {

using ::testing::HasSubstr;
using vlm::testing::write_file;

// Plans file operations against a fresh engine and checks what is refused, what is recorded and
// where displaced files would go. engine.ctx() and engine.desktop() are two contexts onto the same
// engine, and several tests make the same call through both, because write_text, places outside
// the registered roots and agent plans are open to the desktop only. Many tests stop at
// validation, which leaves the files as they were; those that need a stored plan create it first
// and then flag, approve or apply it in that order. The last tests cover the folder lookups that
// work on plain path lists.
Result<records::FilePlan> validate(const TransactionContext& ctx, std::vector<records::FileOp> ops) {
  return validate_file_plan(ctx, std::move(ops), "s", false, std::nullopt);
}

// The first check must be fatal, since a successful plan has no error to read. It ends only this
// helper, so the later cases of the calling test still run. Kind and text are compared exactly.
void expect_refused(const Result<records::FilePlan>& plan, ErrorKind kind, std::string_view text) {
  ASSERT_FALSE(plan) << "planned " << plan->id;
  EXPECT_EQ(plan.error().kind(), kind) << plan.error().display();
  EXPECT_EQ(plan.error().text(), text);
}

// Validation changes nothing on disk, so every case below sees the same file.txt and
// dir/inner.txt.
TEST(ValidateFilePlan, RefusesPlanShapesThatCannotBeAppliedSafely) {
  Engine engine;
  const auto& game = engine.game();
  write_file(game / "file.txt", "x");
  write_file(game / "dir/inner.txt", "y");
  const auto& ctx = engine.ctx();

  expect_refused(validate(ctx, {}), ErrorKind::Invalid, "文件计划至少需要一项操作");
  // The second target, new/a.txt, lies inside the first one, new, so two entries would touch the
  // same place.
  expect_refused(validate(ctx, {mkdir_op(game / "new"), copy_op(game / "file.txt", game / "new/a.txt")}),
                 ErrorKind::Conflict, "同一计划不能重复修改或包含另一个操作路径");
  // The same target twice gets the same refusal as a target inside another.
  expect_refused(validate(ctx, {copy_op(game / "file.txt", game / "x"), copy_op(game / "file.txt", game / "x")}),
                 ErrorKind::Conflict, "同一计划不能重复修改或包含另一个操作路径");
  // file.txt is the source of the first copy and the target of the second, so what lands in b
  // would depend on the order of the two.
  expect_refused(validate(ctx, {copy_op(game / "file.txt", game / "b"), copy_op(game / "dir/inner.txt", game / "file.txt")}),
                 ErrorKind::Conflict, "复制源不能同时被本计划修改");
  // A directory is refused as the source of a copy here and as its target in the next case, each
  // with its own message. A move of a whole directory is accepted, as the next test shows.
  expect_refused(validate(ctx, {copy_op(game / "dir", game / "copy")}), ErrorKind::Invalid,
                 "目录复制必须先展开成逐文件计划");
  expect_refused(validate(ctx, {copy_op(game / "file.txt", game / "dir")}), ErrorKind::Conflict,
                 "不能覆盖整个目录，请使用逐文件计划");
  // The path holds a regular file, yet the message is the one for an existing directory: anything
  // already there stops a mkdir.
  expect_refused(validate(ctx, {mkdir_op(game / "file.txt")}), ErrorKind::Conflict,
                 "目录已经存在: " + (game / "file.txt").native());
  // Moving dir to dir/sub would put the folder inside itself.
  expect_refused(validate(ctx, {move_op(game / "dir", game / "dir/sub")}), ErrorKind::Conflict,
                 "源路径与目标路径不能互相包含");
  expect_refused(validate(ctx, {copy_op(game / "missing", game / "b")}), ErrorKind::NotFound, (game / "missing").native());
  expect_refused(validate(ctx, {write_op(game / "w.txt", "t")}), ErrorKind::Denied,
                 "只有桌面 Agent 的通用文件计划支持 write_text");
  // The desktop context alone does not allow write_text: with true as the fourth argument the same
  // operation is refused there too.
  expect_refused(validate_file_plan(engine.desktop(), {write_op(game / "w.txt", "t")}, "s", true, std::nullopt),
                 ErrorKind::Denied, "只有桌面 Agent 的通用文件计划支持 write_text");
}

// One entry of each operation, so that impact, source and size can be compared. The sources lie in
// the game folder, which is why the plan needs no review.
TEST(ValidateFilePlan, RecordsImpactsSourcesAndTotals) {
  Engine engine;
  const auto& game = engine.game();
  write_file(game / "old.txt", "12345");
  write_file(game / "tree/a", "abc");
  write_file(game / "tree/b/c", "de");
  auto plan = validate(engine.desktop(),
                       {copy_op(game / "old.txt", game / "copy.txt"), move_op(game / "tree", game / "moved"),
                        write_op(game / "text.txt", "七个字节"), mkdir_op(game / "empty")});
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->entries[0].impact, "add");
  EXPECT_EQ(plan->entries[1].impact, "move");
  EXPECT_EQ(plan->entries[1].source->kind, "dir");
  // A directory counts as the sum of its files at any depth: 3 bytes in tree/a and 2 in tree/b/c
  // make 5.
  EXPECT_EQ(plan->entries[1].source->size, 5u);
  // The text is measured in bytes and not in characters: four characters of three bytes each in
  // UTF-8 give 12.
  EXPECT_EQ(plan->entries[2].source->size, std::string("七个字节").size());
  EXPECT_FALSE(plan->entries[3].source.has_value());
  // The mkdir adds nothing to the total: 5 for the copy, 5 for the move and 12 for the text make
  // 22.
  EXPECT_EQ(plan->total_bytes, 5u + 5u + std::string("七个字节").size());
  EXPECT_FALSE(plan->requires_review);
}

// The two files differ in length, 1 byte and 2 bytes, so that a mix-up of source and overwritten
// target would show in the sizes.
TEST(ValidateFilePlan, AMoveOntoAnExistingFileIsAnOverwriteOfWhatWasThere) {
  Engine engine;
  write_file(engine.game() / "a", "a");
  write_file(engine.game() / "b", "bb");
  auto plan = validate(engine.ctx(), {move_op(engine.game() / "a", engine.game() / "b")});
  ASSERT_TRUE(plan);
  // An existing target outweighs the kind of operation: the impact is "overwrite" and not "move".
  EXPECT_EQ(plan->entries[0].impact, "overwrite");
  ASSERT_TRUE(plan->entries[0].before);
  EXPECT_EQ(plan->entries[0].before->size, 2u);
  EXPECT_EQ(plan->entries[0].source->size, 1u);
}

// One path the guard must refuse. The desktop flag is passed straight to the guard, and text is
// not compared when the kind is PathEscape.
struct GuardCase {
  std::string name;
  std::string path;  // relative to the temp folder; "{data}" and "{game}" expand
  bool desktop;
  ErrorKind kind;
  std::string text;  // "{path}" expands to the resolved path
};

class ManagedPathGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(ManagedPathGuard, RefusesTheProgramsOwnPlaces) {
  Engine engine;
  const auto& param = GetParam();
  // Takes its text by value and replaces the first occurrence of each key, which is enough because
  // no case uses a key twice. "{data}/plugins" becomes the plugins folder under this engine's data
  // root, whose place is known only at run time.
  auto expand = [&](std::string text) {
    for (auto [key, value] : {std::pair{std::string("{data}"), engine.data_root().native()},
                              std::pair{std::string("{game}"), engine.game().native()},
                              std::pair{std::string("{temp}"), engine.temp().native()}}) {
      if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
    }
    return text;
  };
  const std::string path = expand(param.path);
  auto registered = list_registered_roots(engine.ctx().db);
  ASSERT_TRUE(registered);
  auto resolved = check_managed_path_guard(engine.ctx().paths, param.desktop, path, false, *registered);
  ASSERT_FALSE(resolved) << "accepted " << resolved->native();
  EXPECT_EQ(resolved.error().kind(), param.kind) << resolved.error().display();
  auto text = param.text;
  // The 6 is the length of "{path}". It is filled with the already expanded path, so the expected
  // message names the same path that the guard was given.
  if (auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path);
  if (param.kind != ErrorKind::PathEscape) {
    EXPECT_EQ(resolved.error().text(), expand(text));
  }
}

// The cases with the desktop flag set show refusals that hold even for the desktop. DATA,
// .ZIP.PART and .VLM-Retained are spelled in another case on purpose: the guard must recognise
// these places whatever the case of the letters. {temp} is refused because the data root lies
// inside it, so moving it would take the data root along.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManagedPathGuard,
    ::testing::Values(
        GuardCase{"GameRootItself", "{game}", true, ErrorKind::Denied, "不能移动或覆盖已登记的游戏根目录"},
        GuardCase{"DataRootParent", "{temp}", true, ErrorKind::Denied, "不能移动或覆盖管理器存储目录及其上级目录"},
        GuardCase{"DataRootOtherCase", "{temp}/DATA/downloads/x", true, ErrorKind::Denied,
                  "不能移动或覆盖管理器存储目录及其上级目录"},
        GuardCase{"PluginsFolderItself", "{data}/plugins", false, ErrorKind::Denied,
                  "管理器内部路径不可由文件工具修改: {path}"},
        GuardCase{"Backups", "{data}/backups/x", false, ErrorKind::Denied, "管理器内部路径不可由文件工具修改: {path}"},
        GuardCase{"DataRootItself", "{data}", false, ErrorKind::Denied, "管理器内部路径不可由文件工具修改: {path}"},
        GuardCase{"UnfinishedDownload", "{data}/downloads/mod.ZIP.PART", false, ErrorKind::Denied,
                  "未完成或隔离的载荷只能通过回收站工具移走，不能部署"},
        GuardCase{"RetainedFolderAnyCase", "{game}/.VLM-Retained/x", false, ErrorKind::Denied, "不能修改事务保留目录"},
        GuardCase{"ModsLibrary", "{data}/Mods/a.zip", false, ErrorKind::Denied,
                  "通用文件计划不能使用 Mods 库内路径：{path}。安装库中原包请在桌面 Agent 中用 list_mod_library 获取 "
                  "artifactId，再用 match_mod_install 和 install_library_mod；提取包内文件时用 sourceKind=archive "
                  "映射实际成员名。"},
        GuardCase{"CredentialFolderEvenForTheDesktop", "{data}/private/key", true, ErrorKind::Denied,
                  "凭据目录和 .env 不可通过文件或 Agent 工具访问"},
        GuardCase{"OutsideEveryRootWithoutDesktop", "{temp}/elsewhere/a", false, ErrorKind::PathEscape, ""}),
    [](const auto& info) { return info.param.name; });

// The counterpart of the refusals: the plugins folder itself is refused, but a file below it
// passes, as do a game file and a finished download.
TEST(ManagedPathGuardPasses, PlannableFoldersAndGameFilesAndSystemPlans) {
  Engine engine;
  auto registered = list_registered_roots(engine.ctx().db);
  ASSERT_TRUE(registered);
  const auto& paths = engine.ctx().paths;
  for (const auto& path :
       {engine.data_root() / "plugins/p/a.json", engine.game() / "file", engine.downloads() / "mod.zip"}) {
    auto resolved = check_managed_path_guard(paths, false, path.native(), false, *registered);
    ASSERT_TRUE(resolved) << resolved.error().display();
    // The guard hands back the resolved path, which for these plain absolute paths equals the one
    // given.
    EXPECT_EQ(*resolved, path);
  }
  // A path in Mods, refused to an ordinary plan above, passes when the fourth argument is true.
  EXPECT_TRUE(check_managed_path_guard(paths, false, (engine.data_root() / "Mods/x").native(), true, *registered));
}

TEST(ResolveAgentReadablePath, TheCredentialFolderStaysRefusedForTheDesktopToo) {
  Engine engine;
  // Both contexts must give the same refusal, so the wider reach of the desktop does not extend to
  // this folder.
  for (const auto& ctx : {engine.ctx(), engine.desktop()}) {
    auto resolved = resolve_agent_readable_path(ctx, (engine.data_root() / "private/credentials.json").native());
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text(), "凭据目录和 .env 不可通过文件或 Agent 工具访问");
  }
  // The path lies outside the game and data folders and this test never creates it, so being
  // allowed to read does not depend on the file being there.
  EXPECT_TRUE(resolve_agent_readable_path(engine.desktop(), (engine.temp() / "anywhere.txt").native()));
}

TEST(RetainedPathFor, ChoosesTheDeepestRootAndTheNearestExistingFolderOutside) {
  Engine engine;
  const auto inner = engine.game() / "inner";
  fs::create_directories(inner);
  // Registering a folder inside the game folder gives inner/a two roots that contain it. The list
  // of roots has to be read after this, because the calls below work from that list and not from
  // the database.
  register_game(engine.ctx().db, inner, "inner_game");
  auto registered = list_registered_roots(engine.ctx().db);
  ASSERT_TRUE(registered);
  const auto& ctx = engine.ctx();
  // For a file in the data root the place is under backups, without a .vlm-retained folder.
  EXPECT_EQ(*retained_path_for(ctx, *registered, (engine.downloads() / "a").native(), "txn_1", "0-undone"),
            engine.data_root() / "backups/txn_1/0-undone");
  // Both the game folder and inner contain the file; the deeper root, inner, gets the retained
  // folder.
  EXPECT_EQ(*retained_path_for(ctx, *registered, (inner / "a").native(), "txn_1", "0-undone"),
            inner / ".vlm-retained/txn_1/0-undone");
  const auto outside = engine.temp() / "out/missing/deeper/a";
  // Only "out" is created, so the search upwards from out/missing/deeper/a passes two folders that
  // do not exist and stops there.
  fs::create_directories(engine.temp() / "out");
  // Outside every root the plain context is refused, while the desktop gets a place next to the
  // nearest existing folder.
  EXPECT_EQ(retained_path_for(ctx, *registered, outside.native(), "txn_1", "n").error().kind(), ErrorKind::PathEscape);
  EXPECT_EQ(*retained_path_for(engine.desktop(), *registered, outside.native(), "txn_1", "n"),
            engine.temp() / "out/.vlm-retained/txn_1/n");
}

TEST(CheckTransactionOrigin, AgentFilesNeedTheDesktopAndOtherKindsRunWithoutIt) {
  Engine engine;
  EXPECT_EQ(check_transaction_origin(engine.ctx(), "local_agent_files").error().text(),
            "此文件事务只能由桌面 Agent 或本地用户操作");
  // The kind of the transaction decides, not the caller: even when the desktop asks, "files"
  // yields a context without desktop rights.
  EXPECT_FALSE(check_transaction_origin(engine.desktop(), "files")->desktop);
  EXPECT_TRUE(check_transaction_origin(engine.desktop(), "local_agent_files")->desktop);
}

// The target is the same in all three rounds and is never made, so the folder of the source is the
// only thing that changes the flag.
TEST(PlanRequiresReview, OnlyForSourcesInDownloadsOrStaging) {
  Engine engine;
  write_file(engine.downloads() / "a", "a");
  write_file(engine.data_root() / "staging/b", "b");
  write_file(engine.game() / "c", "c");
  for (const auto& [source, review] :
       {std::pair{engine.downloads() / "a", true}, std::pair{engine.data_root() / "staging/b", true},
        std::pair{engine.game() / "c", false}}) {
    auto plan = validate(engine.ctx(), {copy_op(source, engine.game() / "target")});
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->requires_review, review) << source;
  }
}

// The steps depend on each other: the plan is flagged while it waits, then approved, and after
// that both calls must fail.
TEST(ReviewAndApproval, OnlyAPlannedPlanIsFlaggedOrApprovedAndAgentPlansStayHidden) {
  Engine engine;
  auto agent_plan = create_generic_file_plan(engine.desktop(), {write_op(engine.game() / "w", "w")}, "s");
  ASSERT_TRUE(agent_plan);
  EXPECT_EQ(engine.column(agent_plan->id, "kind"), "local_agent_files");
  // To the plain context an agent plan does not exist: loading it gives NotFound instead of a
  // denial.
  EXPECT_EQ(load_plan_json(engine.ctx(), agent_plan->id).error().kind(), ErrorKind::NotFound);
  // The message is the same one that a plan already approved gives at the end of this test, so it
  // does not tell the two cases apart.
  EXPECT_EQ(approve_file_plan(engine.ctx(), agent_plan->id).error().text(), "计划不存在或不再等待审批");

  auto flagged = set_plan_review_requirement(engine.desktop(), agent_plan->id);
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->requires_review);
  // Loading the plan again shows that the flag was stored and not only set on the returned copy.
  EXPECT_TRUE(load_plan_json(engine.desktop(), agent_plan->id)->requires_review);
  ASSERT_TRUE(approve_file_plan(engine.desktop(), agent_plan->id));
  EXPECT_EQ(set_plan_review_requirement(engine.desktop(), agent_plan->id).error().text(),
            "只能为尚未批准的计划设置审查要求");
  EXPECT_EQ(approve_file_plan(engine.desktop(), agent_plan->id).error().text(), "计划不存在或不再等待审批");
}

}  // namespace
}  // namespace vlm::transaction::testing

namespace vlm::transaction::testing {
namespace {

// Takes one move over an existing file through plan, approval and apply, so that a journal is on
// record to collect places from.
TEST(CollectRetainedPaths, ListsTheRetainedFoldersThenEveryJournalsParkingPlaces) {
  Engine engine;
  write_file(engine.game() / "a", "a");
  write_file(engine.game() / "b", "b");
  auto plan = create_generic_file_plan(engine.ctx(), {move_op(engine.game() / "a", engine.game() / "b")}, "s");
  ASSERT_TRUE(plan);
  ASSERT_TRUE(approve_file_plan(engine.ctx(), plan->id));
  ASSERT_TRUE(apply_transaction_locked(engine.ctx(), plan->id));
  auto retained = collect_retained_paths(engine.ctx());
  ASSERT_TRUE(retained) << retained.error().display();
  const auto folder = engine.game() / ".vlm-retained";
  // The order matters to the comparison: first the retained folder of the game, then the three
  // places of entry 0. "0-undone" is listed although nothing has been undone, so the places come
  // from the journal and not from a look at the disk.
  EXPECT_EQ(*retained, (PathList{folder, folder / plan->id / "0-undone", folder / plan->id / "0-source",
                                 folder / plan->id / "0-original"}));
}

// One path and whether the fixed folders of the test below cover it; the same answer is expected
// from both ways of looking it up.
struct CoverCase {
  std::string name;
  std::string path;
  bool covered;
};

class FolderIndexCovers : public ::testing::TestWithParam<CoverCase> {};

// The index answers exactly as the plain scan of the folders does.
TEST_P(FolderIndexCovers, AsThePlainScanDoes) {
  // The three folders share no parent but "/g", and one of them is several levels deep, so a
  // lookup has to compare whole path parts at different depths.
  const PathList folders{"/g/.vlm-retained", "/data/trash/item1/payload", "/g/Data/mods"};
  const FolderIndex index(folders);
  EXPECT_EQ(index.covers(GetParam().path), GetParam().covered);
  EXPECT_EQ(path_inside_any(folders, GetParam().path), GetParam().covered);
}

// The near misses matter most. "/g/.vlm-retained-old/file" starts with the letters of
// "/g/.vlm-retained" but is a sibling, so comparing bare text would wrongly cover it.
// "/data/trash/item1" is the parent of a listed folder, and cover runs only downwards. Doubled and
// trailing separators are ignored, while the case of letters counts here, unlike in the guard
// above.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderIndexCovers,
    ::testing::Values(CoverCase{"the_folder_itself", "/g/.vlm-retained", true},
                      CoverCase{"deep_below_a_folder", "/g/.vlm-retained/txn_1/0-undone/file", true},
                      CoverCase{"with_a_trailing_separator", "/data/trash/item1/payload/", true},
                      CoverCase{"a_doubled_separator", "/g//Data/mods/a.esp", true},
                      CoverCase{"a_sibling_sharing_the_name_prefix", "/g/.vlm-retained-old/file", false},
                      CoverCase{"an_ancestor_of_a_folder", "/data/trash/item1", false},
                      CoverCase{"another_case", "/g/data/mods/a.esp", false}, CoverCase{"elsewhere", "/h/file", false}),
    [](const ::testing::TestParamInfo<CoverCase>& info) { return info.param.name; });

// An index built from an empty list is valid and answers no for a path.
TEST(FolderIndex, WithoutFoldersCoversNothing) { EXPECT_FALSE(FolderIndex(PathList{}).covers("/g/file")); }

TEST(PlanPathsWithinRoots, OnlyWhenEveryTargetAndMovedSourceStaysInAGameRoot) {
  Engine engine;
  const PathList roots{engine.game()};
  // Builds an entry from the operation alone and leaves both optional fields empty, so the answer
  // can rest only on the paths of the operation.
  const auto entry = [](records::FileOp op) {
    return records::PlannedEntry{std::move(op), std::nullopt, std::nullopt, "add"};
  };
  // A plan without entries has nothing outside the roots, so it counts as within them.
  EXPECT_TRUE(plan_paths_within_roots({}, roots, engine.ctx().paths));
  EXPECT_TRUE(
      plan_paths_within_roots({entry(copy_op(engine.game() / "a", engine.game() / "b"))}, roots, engine.ctx().paths));
  // The source of a copy counts as well as that of a move: the target is in the game folder, but
  // downloads/a is not, and the answer is false.
  EXPECT_FALSE(
      plan_paths_within_roots({entry(copy_op(engine.downloads() / "a", engine.game() / "b"))}, roots, engine.ctx().paths));
  EXPECT_FALSE(
      plan_paths_within_roots({entry(move_op(engine.temp() / "a", engine.game() / "b"))}, roots, engine.ctx().paths));
  EXPECT_FALSE(plan_paths_within_roots({entry(mkdir_op(engine.temp() / "d"))}, roots, engine.ctx().paths));
  // With no roots at all nothing can lie inside one, so a folder in the game directory is refused
  // here although the same place would pass with the root listed.
  EXPECT_FALSE(plan_paths_within_roots({entry(mkdir_op(engine.game() / "d"))}, {}, engine.ctx().paths));
}

}  // namespace
}  // namespace vlm::transaction::testing
