// Compress and extract entries through the engine's commands: planned, applied, journalled and
// rolled back on real folders with the real 7-Zip, and the refusals a plan meets on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "archive_fixture.hpp"
#include "core/platform/io_events.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "files/archive/intake.hpp"
#include "files/archive/listing.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/engine_fixture.hpp"
#include "files/transaction/undo.hpp"
#include "files/transaction_archive/archive_stage.hpp"
#include "records/journal.hpp"

namespace vlm::transaction_archive {
namespace {

namespace fs = std::filesystem;
using transaction::testing::Engine;
using transaction::testing::tree_digest;
using vlm::testing::read_file;
using vlm::testing::write_file;

class ArchiveEntries : public ::testing::Test {
 protected:
  // The 7-Zip switch applies to the whole process, while the archive operations are registered on
  // this engine's hooks, which has to happen before a test plans one. The existing file gives the
  // game folder some content that a rollback must preserve.
  ArchiveEntries() {
    testing::use_installed_7zip();
    register_archive_ops(*engine_.ctx().hooks);
    write_file(engine_.game() / "Data" / "existing.esp", "kept");
  }

  // Goes through the public planning command and parses its text, so tests see the plan as a
  // caller would. A refusal is passed on with its error intact. `desktop` selects the context,
  // which decides whether archive operations are allowed at all.
  Result<records::FilePlan> plan(std::vector<records::FileOp> ops, bool desktop = true) {
    auto text = transaction::plan_file_ops(desktop ? engine_.desktop() : engine_.ctx(), std::move(ops), "archive");
    if (!text) return fail(std::move(text.error()));
    return records::read_file_plan(*text);
  }
  // An archive in the downloads folder made by 7-Zip from the files given.
  fs::path download_archive(const std::vector<std::pair<std::string, std::string>>& files) {
    // The source folder is not emptied, so a second call within one test would pack the files of
    // the first call too.
    const fs::path src = engine_.temp() / "archive-src";
    for (const auto& [name, content] : files) write_file(src / name, content);
    const fs::path archive = engine_.downloads() / "mod.zip";
    // 7-Zip is started from a shell command and writes straight to this path, so its folder is
    // made first.
    fs::create_directories(archive.parent_path());
    testing::pack_with_7zip(src, archive);
    return archive;
  }

  Engine engine_;
};

TEST_F(ArchiveEntries, AnExtractIntoTheGameFolderIsJournalledAndRollsBackToTheExactPreviousTree) {
  const fs::path archive = download_archive({{"Data/new.esp", "new plugin"}, {"Data/textures/x.dds", "texture"}});
  // Taken after the fixture's own file is in place and before planning, so it is the state that
  // the rollback has to reproduce.
  const auto before = tree_digest(engine_.game());
  // "Mods" does not exist in the game folder yet. The apply has to create it before the unpacked
  // tree can be renamed into it, which is why the journal below holds two renames.
  const fs::path target = engine_.game() / "Mods" / "NewMod";

  auto planned = plan({records::ExtractOp{archive.native(), target.native()}});
  ASSERT_TRUE(planned) << planned.error().display();
  ASSERT_EQ(planned->entries.size(), 1u);
  EXPECT_EQ(planned->entries[0].impact, "add");
  ASSERT_TRUE(planned->entries[0].source);
  EXPECT_EQ(planned->entries[0].source->kind, "file");
  // The source facts describe the archive file itself and not the files packed in it.
  EXPECT_EQ(planned->entries[0].source->size, fs::file_size(archive));
  EXPECT_TRUE(planned->requires_review);  // the archive comes from the downloads folder

  auto applied = transaction::apply_plan(engine_.desktop(), planned->id);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(engine_.status(planned->id), "committed");
  EXPECT_EQ(read_file(target / "Data" / "new.esp"), "new plugin");
  EXPECT_EQ(read_file(target / "Data" / "textures" / "x.dds"), "texture");

  auto journal = records::read_journal_entries_text(engine_.journal_json(planned->id));
  ASSERT_TRUE(journal) << journal.error().display();
  ASSERT_EQ(journal->size(), 1u);
  const auto& entry = (*journal)[0];
  EXPECT_EQ(entry.state, "done");
  ASSERT_TRUE(entry.renames);
  ASSERT_EQ(entry.renames->size(), 2u);  // the new "Mods" folder, then the unpacked tree
  EXPECT_EQ((*entry.renames)[0].to, (engine_.game() / "Mods").native());
  EXPECT_EQ((*entry.renames)[1].to, target.native());
  // The tree is unpacked into a staging folder named "payload" and reaches the target by one
  // rename, so a half-unpacked tree never appears under the target's name.
  EXPECT_EQ(fs::path((*entry.renames)[1].from).filename(), "payload");
  ASSERT_TRUE((*entry.renames)[1].expected_content);
  // "new plugin" has 10 bytes and "texture" 7, so the unpacked tree holds 17. The recorded content
  // lets a later undo recognise the tree.
  EXPECT_EQ((*entry.renames)[1].expected_content->size, 17u);

  ASSERT_TRUE(transaction::rollback_transaction(engine_.desktop(), planned->id));
  EXPECT_EQ(engine_.status(planned->id), "rolled_back");
  EXPECT_EQ(tree_digest(engine_.game()), before);
  // The extraction only reads the archive, so neither the apply nor the rollback may take it away.
  EXPECT_TRUE(fs::is_regular_file(archive));
}

TEST_F(ArchiveEntries, ACompressCreatesAnArchiveThatListsAndUnpacksBackToTheSameFiles) {
  const fs::path folder = engine_.game() / "MyMod";
  write_file(folder / "a.esp", "plugin");
  write_file(folder / "meshes" / "m.nif", std::string(300'000, 'm'));
  // This folder contains no file, so it comes back only if the archive stores folders as entries
  // of their own.
  fs::create_directories(folder / "empty");
  // An independent scan made before planning. It serves three comparisons: with the source
  // recorded in the plan, with the tree unpacked from the archive, and with the live folder
  // afterwards.
  const auto source_before = transaction::scan_source_tree(folder.native(), false).value();
  const fs::path target = engine_.game() / "MyMod.7z";

  auto planned = plan({records::CompressOp{folder.native(), target.native()}});
  ASSERT_TRUE(planned) << planned.error().display();
  EXPECT_EQ(planned->entries[0].source, source_before);
  // Unlike the extraction above, the source here lies in the game folder and not among the
  // downloads.
  EXPECT_FALSE(planned->requires_review);
  auto applied = transaction::apply_plan(engine_.desktop(), planned->id);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(engine_.status(planned->id), "committed");

  auto listing = archive::list_archive_page(target.native(), {});
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->format, archive::ArchiveKind::SevenZ);
  // The compressed folder is itself the archive's one top entry, so its name is the common root
  // and the listed paths begin with "MyMod/".
  EXPECT_EQ(listing->stripped_root, "MyMod");
  // "plugin" has 6 bytes and the mesh 300'000, which gives 300'006 unpacked bytes. The compressed
  // size plays no part.
  EXPECT_EQ(listing->total_size, 300'006u);
  std::set<std::string> listed;
  for (const auto& entry : listing->entries) listed.insert(archive::normalize_entry_path(entry.path));
  EXPECT_TRUE(listed.contains("MyMod/a.esp"));
  EXPECT_TRUE(listed.contains("MyMod/meshes/m.nif"));

  // The extraction is given the SHA-256 of the archive's bytes, computed here from the finished
  // file.
  auto unpacked = archive::extract_archive_to_staging(target.native(), (engine_.temp() / "check").native(),
                                                      util::sha256_hex_of_reader_range(read_file(target)), {});
  ASSERT_TRUE(unpacked) << unpacked.error().display();
  EXPECT_EQ(transaction::scan_source_tree((engine_.temp() / "check" / "MyMod").native(), false).value(), source_before);
  // The live folder was only read.
  EXPECT_EQ(transaction::scan_source_tree(folder.native(), false).value(), source_before);

  ASSERT_TRUE(transaction::rollback_transaction(engine_.desktop(), planned->id));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ArchiveEntries, ASourceChangedAfterReviewStopsTheApplyBeforeAnythingIsWritten) {
  const fs::path folder = engine_.game() / "MyMod";
  write_file(folder / "a.esp", "plugin");
  auto planned = plan({records::CompressOp{folder.native(), (engine_.game() / "MyMod.zip").native()}});
  ASSERT_TRUE(planned) << planned.error().display();
  // The file seen at planning stays as it was and a new one appears beside it. The apply must
  // therefore compare the whole tree with the plan, since checking the known files again would
  // find no difference.
  write_file(folder / "added.esp", "late");
  auto applied = transaction::apply_plan(engine_.desktop(), planned->id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(applied.error().text(), "预览之后源文件已变化，请重新生成计划");
  // The comparison comes before 7-Zip writes the target, so the refusal leaves no archive behind.
  EXPECT_FALSE(fs::exists(engine_.game() / "MyMod.zip"));
}

// Raises the program's end as the extraction of an entry creates its first unpacked file.
void stop_at_first_unpacked_file(void*, platform::IoChange change, std::string_view path, std::string_view) {
  // The watcher hears of other changes as well, so it reacts to creations below the staging folder
  // of entry 0 alone. Stopping earlier, such as at a journal write, would not test an interrupted
  // extraction.
  if (change == platform::IoChange::Create && path.find("/0-archive/payload/") != std::string_view::npos) {
    util::request_program_stop();
  }
}

// The program's end in the middle of an extraction: 7-Zip is stopped and the apply returns where it
// stands, the entry's half-unpacked staging left in the retained folder as a kill leaves it, and
// the next start's recovery puts the game folder back.
TEST_F(ArchiveEntries, AnExtractStoppedByTheProgramsEndIsLeftForTheNextStartsRecovery) {
  // 4 << 20 is 4'194'304 bytes, large enough that the stop can arrive while the member is still
  // being written. The size check below fails if the file was completed.
  constexpr std::size_t kMemberBytes = 4 << 20;
  const fs::path archive = download_archive({{"Data/large.bsa", std::string(kMemberBytes, 'b')}});
  const auto before = tree_digest(engine_.game());
  const fs::path target = engine_.game() / "Mods" / "Large";
  auto planned = plan({records::ExtractOp{archive.native(), target.native()}});
  ASSERT_TRUE(planned) << planned.error().display();

  // The stop request is state of the whole process. It is cleared first so that an earlier request
  // cannot end this apply too soon, and cleared again afterwards because the recovery below has to
  // run to its end.
  util::reset_program_stop();
  platform::set_io_change_watcher(stop_at_first_unpacked_file, nullptr);
  auto applied = transaction::apply_plan(engine_.desktop(), planned->id);
  // The watcher is removed before the first assertion, since a failing ASSERT leaves the test at
  // once and would keep it installed for the tests that follow.
  platform::set_io_change_watcher(nullptr, nullptr);
  util::reset_program_stop();

  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), ErrorKind::Cancelled) << applied.error().display();
  // The apply neither rolls back nor marks the transaction as failed. The "applying" status is
  // what lets the next recovery find it.
  EXPECT_EQ(engine_.status(planned->id), "applying");
  const fs::path unpacked = engine_.game() / ".vlm-retained" / planned->id / "0-archive" / "payload" / "Data" / "large.bsa";
  ASSERT_TRUE(fs::is_regular_file(unpacked));
  // A shorter file proves that the extraction was cut off inside this member, and not after it.
  EXPECT_LT(fs::file_size(unpacked), kMemberBytes);
  EXPECT_FALSE(fs::exists(target));
  // The interrupted extraction must still release the archive lock, or later archive work in this
  // process would be blocked.
  EXPECT_TRUE(archive::archive_lock_is_free());

  // Stands for the next start: it relies on the stored status and journal and on what the retained
  // folder holds, not on anything the interrupted apply kept in memory.
  auto recovered = transaction::recover_pending_transactions(engine_.ctx());
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_EQ(engine_.status(planned->id), "rolled_back");
  EXPECT_EQ(tree_digest(engine_.game()), before);
  EXPECT_TRUE(fs::is_regular_file(archive));
}

// One refused plan. `operations` runs inside the test, against that test's own engine, because the
// paths are not known when the cases are listed.
struct PlanRefusal {
  std::string label;
  // Prepares the game folder and answers the operations of the plan.
  std::function<std::vector<records::FileOp>(const Engine& engine)> operations;
  ErrorKind kind;
  std::string text;  // the text or its start; "{game}" stands for the game folder
  bool desktop = true;
};

// Joins the archive fixture with the case parameter, so each case starts with a fresh engine and
// an empty transaction table.
class PlanRefusals : public ArchiveEntries, public ::testing::WithParamInterface<PlanRefusal> {};

TEST_P(PlanRefusals, AnswerTheirTextAndStoreNoPlan) {
  auto ops = GetParam().operations(engine_);
  auto planned = plan(std::move(ops), GetParam().desktop);
  ASSERT_FALSE(planned);
  std::string expected = GetParam().text;
  // Replaces the first "{game}" only; 6 is the length of that marker. A text without the marker is
  // compared as it stands.
  if (auto at = expected.find("{game}"); at != std::string::npos) expected.replace(at, 6, engine_.game().native());
  EXPECT_EQ(planned.error().kind(), GetParam().kind) << planned.error().display();
  // Comparing the start lets a case leave out a tail that may vary, such as which of two colliding
  // paths is named.
  EXPECT_TRUE(planned.error().text().starts_with(expected)) << planned.error().text();
  auto guard = engine_.ctx().db.lock();
  // The refused plan may leave no row behind, which would otherwise be found as a transaction
  // waiting for approval.
  EXPECT_EQ(guard->query_scalar<std::int64_t>("SELECT count(*) FROM file_transactions").value(), 0);
}

// Writes the source folder as well as building the operation, so a case that needs more files in
// "MyMod" can add them before or after this call. `target` is relative to the game folder.
std::vector<records::FileOp> compress_mod(const Engine& e, std::string_view target) {
  write_file(e.game() / "MyMod" / "a.esp", "a");
  return {records::CompressOp{(e.game() / "MyMod").native(), (e.game() / target).native()}};
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PlanRefusals,
    ::testing::Values(PlanRefusal{"OnlyForTheDesktopAgent", [](const Engine& e) { return compress_mod(e, "MyMod.zip"); },
                                  ErrorKind::Denied, "只有桌面 Agent 的通用文件计划支持 compress", false},
                      PlanRefusal{"TargetInTheRetainedFolder",
                                  [](const Engine& e) { return compress_mod(e, ".vlm-retained/x.zip"); }, ErrorKind::Denied,
                                  "归档操作不能访问受保护的路径"},
                      PlanRefusal{"TargetExists",
                                  [](const Engine& e) {
                                    // The old archive has to be there before planning, as the
                                    // target's absence is already checked then.
                                    write_file(e.game() / "MyMod.zip", "old");
                                    return compress_mod(e, "MyMod.zip");
                                  },
                                  ErrorKind::Conflict, "归档操作的目标必须不存在: {game}/MyMod.zip"},
                      PlanRefusal{"TargetOfAnotherFormat", [](const Engine& e) { return compress_mod(e, "MyMod.rar"); },
                                  ErrorKind::Invalid, "压缩目标必须以 .zip 或 .7z 结尾"},
                      PlanRefusal{"SourceWithNamesDifferingInCase",
                                  [](const Engine& e) {
                                    // The two names differ in case alone. This needs a file system
                                    // that tells them apart; on one that ignores case, the second
                                    // write would land in the first file and nothing would
                                    // collide.
                                    write_file(e.game() / "MyMod" / "Readme.txt", "a");
                                    write_file(e.game() / "MyMod" / "README.TXT", "b");
                                    return compress_mod(e, "MyMod.zip");
                                  },
                                  ErrorKind::UnsafeArchive, "归档目录包含大小写冲突的路径: "},
                      PlanRefusal{"ExtractOfAFileThatIsNoArchive",
                                  [](const Engine& e) {
                                    // The refusal must come from the content, since planning
                                    // already has to recognise an archive format in the source.
                                    write_file(e.game() / "readme.txt", "just text, nothing packed");
                                    return std::vector<records::FileOp>{
                                        records::ExtractOp{(e.game() / "readme.txt").native(), (e.game() / "out").native()}};
                                  },
                                  ErrorKind::Unsupported, "无法识别归档格式: {game}/readme.txt"},
                      PlanRefusal{"AnotherEntryWritesIntoTheSource",
                                  [](const Engine& e) {
                                    write_file(e.downloads() / "b.esp", "b");
                                    auto ops = compress_mod(e, "MyMod.zip");
                                    // The copy is put in front of the compress entry and targets a
                                    // file inside the folder to be packed. The archive would then
                                    // hold something other than the tree reviewed in the plan.
                                    ops.insert(ops.begin(), records::CopyOp{(e.downloads() / "b.esp").native(),
                                                                            (e.game() / "MyMod" / "b.esp").native()});
                                    return ops;
                                  },
                                  ErrorKind::Conflict, "归档的源或目标不能同时被本计划修改"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vlm::transaction_archive
