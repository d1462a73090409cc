// Importing a local archive end to end through the dispatcher of a real start-up: the snapshot
// staged into scratch, the reviewed copy planned and applied, registration only once committed,
// the refusals of unsafe sources, and the sweep of scratch folders that no plan needs any more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "command_answers.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "mods/imports/desktop_import.hpp"
#include "mods/imports/import_source.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answer;
using testing::Answers;
using testing::TestApp;
using vlm::testing::read_file;
using vlm::testing::write_file;

constexpr std::string_view kGame = "game_import";
// Begins with the ZIP signature, but the rest is plain text. That is enough because an import
// copies and hashes bytes without unpacking them. The space after \x04 also ends the hex escape,
// which would otherwise swallow the letter a.
const std::string kArchive = "PK\x03\x04 a small archive body";

// Starts the program on a temporary folder and offers two places outside its data: a registered
// game folder and picked_, where the user's archives lie. Tests go through the dispatcher, and use
// state_ to look at the database and the folders behind it.
class ImportArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<TestApp>(dir_ / "app");
    ASSERT_TRUE(setup_app(*app_));
    // The runtime is handed to the app's state before any command is dispatched. The fixture keeps
    // its own share so that TearDown can shut it down.
    runtime_ = std::make_shared<AsyncRuntime>(1);
    app_->state().manage(CommandRuntime{runtime_});
    state_ = app_->try_state<AppState>();
    ASSERT_NE(state_, nullptr);
    fs::create_directories(dir_ / "game");
    // The import refuses paths that pass through symbolic links, so the temporary folder is
    // resolved first. Otherwise a linked temporary directory would make every import here fail for
    // the wrong reason.
    picked_ = fs::canonical(dir_.path()) / "picked";
    fs::create_directories(picked_);
    // The lock lasts until SetUp returns, which is before a test dispatches its first command.
    auto guard = state_->db.lock();
    ASSERT_TRUE(guard->execute(
        "INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES (?1,'Game','game',?2,'t','t')",
        {kGame, fs::canonical(dir_ / "game").native()}));
  }
  // Stops the runtime while the app and its folder still exist; the members are destroyed only
  // after this.
  void TearDown() override { runtime_->shutdown(); }

  Answer call(const std::string& command, const json& args) { return testing::dispatch_and_wait(*app_, command, args); }
  json ok(const std::string& command, const json& args) { return testing::expect_answer(*app_, command, args); }
  std::string refused(const std::string& command, const json& args) { return testing::expect_refusal(*app_, command, args); }
  json plan_import(const fs::path& path) { return ok("plan_import_archive", json{{"path", path.native()}}); }
  // Reads the stored status directly. It takes the database lock itself, so a caller must have
  // released its own guard. A missing row fails at value().
  std::string import_status(const std::string& transaction_id) {
    return state_->db.lock()
        ->query_scalar<std::string>("SELECT status FROM file_transactions WHERE id=?1", {transaction_id})
        .value();
  }
  fs::path staging() const { return state_->roots.staging_dir(); }

  // Declared first and so destroyed last: the folder outlives the app and the runtime that use it.
  vlm::testing::TempDir dir_;
  std::unique_ptr<TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
  // Borrowed from app_, which owns the state; valid only while app_ lives.
  const AppState* state_ = nullptr;
  fs::path picked_;
};

TEST_F(ImportArchive, APlannedSnapshotIsCopiedOnApplyAndOnlyThenRegisters) {
  // The upper-case extension is accepted and the name is reported back unchanged.
  write_file(picked_ / "Big Mod.ZIP", kArchive);
  const Answer answer = call("plan_import_archive", json{{"path", (picked_ / "Big Mod.ZIP").native()}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const json result = json::parse(answer.json);
  std::vector<std::string> keys;
  // The plain json type sorts its keys, which would hide their order, so the text is parsed a
  // second time with the type that keeps it.
  const auto ordered = nlohmann::ordered_json::parse(answer.json);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"filename", "sourcePath", "artifactPath", "sha256", "size", "plan", "warnings"}));
  EXPECT_EQ(result["filename"], "Big Mod.ZIP");
  EXPECT_EQ(result["sourcePath"], (picked_ / "Big Mod.ZIP").native());
  EXPECT_EQ(result["sha256"], util::sha256_hex_of_reader_range(kArchive));
  EXPECT_EQ(result["size"], kArchive.size());
  EXPECT_EQ(result["warnings"],
            json::array({"Only a read-only snapshot was staged. The destination changes only after native approval "
                         "and apply; installation requires a separate reviewed plan.",
                         "SHA-256 proves snapshot integrity, not archive safety or compatibility. Nothing was "
                         "extracted or executed. Failed and cancelled scratch files are retained."}));
  const json plan = result["plan"];
  EXPECT_EQ(plan["summary"], "导入本地归档到管理器：Big Mod.ZIP");
  EXPECT_EQ(plan["requires_review"], true);
  ASSERT_EQ(plan["entries"].size(), 1u);
  const fs::path artifact = result["artifactPath"].get<std::string>();
  // The artifact path is the destination, below imports in the staging folder. The snapshot waits
  // elsewhere until the plan is applied, so nothing exists here yet.
  EXPECT_TRUE(artifact.native().starts_with((staging() / "imports").native())) << artifact;
  EXPECT_FALSE(fs::exists(artifact));
  const std::string id = plan["id"];

  // The same context and transaction id are used before and after applying, so the commit is the
  // one thing that turns the refusal into success.
  const auto desktop = transaction_context(*state_);
  EXPECT_EQ(imports::register_desktop_import(desktop, kGame, id).error(),
            AppError::denied("仅能归类由桌面文件选择器导入且已提交的归档"));

  ok("apply_plan", json{{"planId", id}});
  EXPECT_EQ(read_file(artifact), kArchive);
  auto registered = imports::register_desktop_import(desktop, kGame, id);
  ASSERT_TRUE(registered) << registered.error().debug();
  // The registration has to repeat the figures of the plan reply, so path, hash and size are
  // traced from the snapshot to the committed copy.
  EXPECT_EQ(registered->artifact_path, artifact);
  EXPECT_EQ(registered->game.id, kGame);
  EXPECT_EQ(registered->sha256, result["sha256"]);
  EXPECT_EQ(registered->size, kArchive.size());
  // Another kind of transaction never registers.
  const json other = ok(
      "plan_file_ops",
      json{{"operations", json::array({{{"op", "mkdir"}, {"dst", (dir_ / "game" / "x").native()}}})}, {"summary", "other"}});
  EXPECT_EQ(imports::register_desktop_import(desktop, kGame, other["id"].get<std::string>()).error().kind(),
            ErrorKind::Denied);
}

// One refused source. The path is made by a function because the cases are created before SetUp
// has made the folders they need.
struct SourceCase {
  // Also becomes the suffix of the test's name, so it has to be unique and made of letters and
  // digits.
  std::string name;
  std::function<fs::path(const fs::path& picked, const fs::path& data_root)> make;
  // The full message is compared, so a case fails if a different check refuses the source first.
  std::string refusal;
};
// Lets GoogleTest print a case by its name; without it the parameter would appear as raw bytes.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

// Adds the case parameter to the existing fixture, so each case gets a fresh app and empty
// folders.
class ImportRefusals : public ImportArchive, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ImportRefusals, NothingIsStaged) {
  // The case is built here, inside the test body, where both folders exist.
  const fs::path path = GetParam().make(picked_, state_->roots.data_root);
  EXPECT_EQ(refused("plan_import_archive", json{{"path", path.native()}}), GetParam().refusal);
  // A refusal must come before any lasting work: no imports folder in staging and no row in the
  // import table.
  EXPECT_FALSE(fs::exists(staging() / "imports"));
  EXPECT_EQ(state_->db.lock()->query_scalar<std::int64_t>("SELECT count(*) FROM desktop_archive_imports").value(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportRefusals,
    ::testing::Values(SourceCase{"AHardLink",
                                 [](const fs::path& p, const fs::path&) {
                                   write_file(p / "a.zip", kArchive);
                                   // Both names now share one file with a link count of two, so
                                   // its content could be changed through the other name.
                                   fs::create_hard_link(p / "a.zip", p / "b.zip");
                                   return p / "b.zip";
                                 },
                                 "Hard links and reparse points cannot be imported"},
                      SourceCase{"ALinkedFolderOnTheWay",
                                 [](const fs::path& p, const fs::path&) {
                                   fs::create_directories(p / "real");
                                   write_file(p / "real" / "a.zip", kArchive);
                                   // The link is a middle component and the archive itself is an
                                   // ordinary file, so looking at the last component alone would
                                   // miss it.
                                   fs::create_directory_symlink(p / "real", p / "link");
                                   return p / "link" / "a.zip";
                                 },
                                 "Import paths cannot contain symbolic links"},
                      SourceCase{"AFifo",
                                 [](const fs::path& p, const fs::path&) {
                                   ::mkfifo((p / "pipe.zip").c_str(), 0600);
                                   // A plain blocking open of a pipe for reading waits for a
                                   // writer, and there is none here, so the type has to be settled
                                   // without such an open.
                                   return p / "pipe.zip";
                                 },
                                 "Import source must be an ordinary archive file, never a directory or special file"},
                      SourceCase{"AFolder",
                                 [](const fs::path& p, const fs::path&) {
                                   // The extension is an accepted one, so the refusal has to come
                                   // from the file type.
                                   fs::create_directories(p / "folder.7z");
                                   return p / "folder.7z";
                                 },
                                 "Import source must be an ordinary archive file, never a directory or special file"},
                      SourceCase{"ARelativePath", [](const fs::path&, const fs::path&) { return fs::path("picked/a.zip"); },
                                 "Import requires an absolute, non-traversing selected path"},
                      SourceCase{"ATraversingPath",
                                 [](const fs::path& p, const fs::path&) {
                                   write_file(p / "a.zip", kArchive);
                                   // Joining paths does not normalise them, so the ".." survives.
                                   // The path leads to a real archive and is refused for its form
                                   // alone.
                                   return p / ".." / "picked" / "a.zip";
                                 },
                                 "Import requires an absolute, non-traversing selected path"},
                      SourceCase{"AnAncestorThatIsAFile",
                                 [](const fs::path& p, const fs::path&) {
                                   // An ordinary file stands where a folder is needed, so the
                                   // refusal concerns the ancestor and not the archive, which
                                   // cannot exist.
                                   write_file(p / "plain", "x");
                                   return p / "plain" / "a.zip";
                                 },
                                 "Import path ancestors must be ordinary directories"},
                      SourceCase{"InsideTheDataRoot",
                                 [](const fs::path&, const fs::path& data) {
                                   // Uses the second argument, the program's own data root. Even
                                   // the downloads folder in it is closed to imports.
                                   write_file(data / "downloads" / "a.zip", kArchive);
                                   return data / "downloads" / "a.zip";
                                 },
                                 "Manager database, secrets and internal files cannot be imported"},
                      SourceCase{"APlainGzip",
                                 [](const fs::path& p, const fs::path&) {
                                   // A single compressed file is not an archive of files: .gz is
                                   // accepted only as part of .tar.gz.
                                   write_file(p / "a.gz", kArchive);
                                   return p / "a.gz";
                                 },
                                 "Only jar/zip/mrpack/7z/rar/tar.gz/tgz archives can be imported"},
                      SourceCase{"AHiddenName",
                                 [](const fs::path& p, const fs::path&) {
                                   // The extension is fine; the leading dot makes the name
                                   // unacceptable.
                                   write_file(p / ".a.zip", kArchive);
                                   return p / ".a.zip";
                                 },
                                 "Import requires a single portable filename"},
                      SourceCase{"A181ByteName",
                                 [](const fs::path& p, const fs::path&) {
                                   // 177 letters and the four bytes of ".zip" make 181, one more
                                   // than the 180 accepted in a later test.
                                   const std::string name = std::string(177, 'n') + ".zip";
                                   write_file(p / name, kArchive);
                                   return p / name;
                                 },
                                 "Import requires a single portable filename"},
                      SourceCase{"ANameThatIsNoFixedPackagePath",
                                 [](const fs::path& p, const fs::path&) {
                                   // The tilde and digit look like a Windows short name. This
                                   // message differs from the portable filename one, so a separate
                                   // rule for path components refuses it.
                                   write_file(p / "backup~1.zip", kArchive);
                                   return p / "backup~1.zip";
                                 },
                                 "路径含不安全组件: backup~1.zip"}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

// The front end's way to file a committed import: refused until the reviewed copy is committed,
// then one ready entry of the game whose archive in Mods holds the imported bytes; asking again
// answers the same entry without a second row.
TEST_F(ImportArchive, RegisterImportedModFilesTheCommittedCopyOnceInTheLibrary) {
  write_file(picked_ / "Lush Forests.zip", kArchive);
  const json planned = plan_import(picked_ / "Lush Forests.zip");
  const std::string id = planned["plan"]["id"];
  // The same arguments serve the refused call and both successful ones, so only the state of the
  // transaction differs between them.
  const json args{{"gameId", kGame}, {"transactionId", id}};
  EXPECT_EQ(refused("register_imported_mod", args), "仅能归类由桌面文件选择器导入且已提交的归档");
  // The early refusal must not leave a half-made library entry behind.
  EXPECT_EQ(state_->db.lock()->query_scalar<std::int64_t>("SELECT count(*) FROM mod_library_entries").value(), 0);

  ok("apply_plan", json{{"planId", id}});
  const json entry = ok("register_imported_mod", args);
  EXPECT_EQ(entry["gameId"], kGame);
  EXPECT_EQ(entry["gameName"], "Game");
  EXPECT_EQ(entry["filename"], "Lush Forests.zip");
  EXPECT_EQ(entry["sha256"], planned["sha256"]);
  EXPECT_EQ(entry["size"], kArchive.size());
  // The entry stores its archive relative to the data root, so the root is put back before the
  // file is located and hashed.
  const fs::path archive = state_->roots.data_root / entry["archiveRelativePath"].get<std::string>();
  EXPECT_TRUE(archive.native().starts_with(state_->roots.mods_dir().native())) << archive;
  EXPECT_EQ(util::sha256_hex_of_reader_range(read_file(archive)), planned["sha256"]);

  // Compares the complete entry, so the second call has to return the same row and not an equal
  // file under a new id.
  EXPECT_EQ(ok("register_imported_mod", args), entry);
  EXPECT_EQ(
      state_->db.lock()->query_scalar<std::int64_t>("SELECT count(*) FROM mod_library_entries WHERE state='ready'").value(),
      1);
}

TEST_F(ImportArchive, A180ByteNameAndAnUpperCaseTarGzAreAccepted) {
  // 173 letters plus the seven bytes of ".TAR.GZ" make exactly 180, the longest name accepted. The
  // content is no gzip stream, so planning goes by the name here.
  const std::string name = std::string(173, 'n') + ".TAR.GZ";
  ASSERT_EQ(name.size(), 180u);
  write_file(picked_ / name, kArchive);
  EXPECT_EQ(plan_import(picked_ / name)["filename"], name);
}

TEST_F(ImportArchive, ASourceThatChangesAfterItWasOpenedIsRefused) {
  write_file(picked_ / "a.zip", kArchive);
  // The steps of an import are called one by one, because the dispatcher offers no point at which
  // the file could be changed in between.
  auto source = imports::validate_import_source(state_->roots, picked_ / "a.zip");
  ASSERT_TRUE(source) << source.error().debug();
  platform::UniqueFd fd(::open(source->final_path.c_str(), O_RDONLY | O_CLOEXEC));
  // Records the state of the open file as the reference for the comparisons below.
  auto first = imports::check_import_handle(fd.get());
  ASSERT_TRUE(first);
  // The untouched file has to pass first; otherwise the later conflict would not prove that the
  // change caused it.
  EXPECT_TRUE(
      imports::check_import_source_unchanged(state_->roots, picked_ / "a.zip", source->final_path, fd.get(), *first));
  // The temporary stream is closed at the end of the statement, so the five added bytes are in the
  // file before the next check. Path and open handle still name the same file; its content has
  // changed.
  std::ofstream(picked_ / "a.zip", std::ios::app) << "grown";
  EXPECT_EQ(
      imports::check_import_source_unchanged(state_->roots, picked_ / "a.zip", source->final_path, fd.get(), *first).error(),
      AppError::conflict("Import source changed while reading; retained scratch is not approved"));
}

// Puts imports into three states, planned, applied and failed, adds a scratch folder that belongs
// to none of them, and then lets one more import trigger the sweep.
TEST_F(ImportArchive, EachImportSweepsOnlyTheScratchOfFinishedImports) {
  write_file(picked_ / "pending.zip", kArchive);
  write_file(picked_ / "applied.zip", kArchive);
  write_file(picked_ / "failed.zip", kArchive);
  const json pending = plan_import(picked_ / "pending.zip");
  const json applied = plan_import(picked_ / "applied.zip");
  const json failed = plan_import(picked_ / "failed.zip");
  // Applied only after all three are planned: each import sweeps, so a later plan would already
  // remove this one's scratch folder.
  ok("apply_plan", json{{"planId", applied["plan"]["id"]}});
  {
    // The failure is written straight to the database. The inner scope releases the lock before
    // import_status takes it again.
    auto guard = state_->db.lock();
    ASSERT_TRUE(imports::fail_planned_transaction(guard.conn(), failed["plan"]["id"].get<std::string>()));
  }
  ASSERT_EQ(import_status(failed["plan"]["id"]), "failed");
  const fs::path scratch = staging() / "import-scratch";
  // Stands for a copy that broke off before a transaction was recorded, so no row points to this
  // folder.
  write_file(scratch / "left-by-a-failed-import" / "x.zip", "partial");
  // A snapshot's scratch folder has the same name as the artifact's parent folder, so the scratch
  // path can be worked out from the reply.
  auto folder_of = [&](const json& result) {
    return scratch / fs::path(result["artifactPath"].get<std::string>()).parent_path().filename();
  };
  ASSERT_TRUE(fs::exists(folder_of(pending)));
  // The committed import's scratch is still there: applying does not remove it, the next import
  // does.
  ASSERT_TRUE(fs::exists(folder_of(applied)));

  write_file(picked_ / "next.zip", kArchive);
  // This call does the sweeping. Its own new folder has to survive as well, since its plan is
  // still waiting.
  const json next = plan_import(picked_ / "next.zip");
  EXPECT_TRUE(fs::exists(folder_of(pending)));
  EXPECT_TRUE(fs::exists(folder_of(next)));
  // Of the folders checked, this is the one that goes: its bytes are already at the destination.
  // Scratch from failed imports is kept, as the warnings in the plan reply say.
  EXPECT_FALSE(fs::exists(folder_of(applied)));
  EXPECT_TRUE(fs::exists(folder_of(failed)));
  EXPECT_EQ(read_file(scratch / "left-by-a-failed-import" / "x.zip"), "partial");
  // The pending plan still applies from its kept scratch copy.
  ok("apply_plan", json{{"planId", pending["plan"]["id"]}});
  // The picked file could have changed since planning, so the bytes have to come from the
  // snapshot; sweeping it would leave the pending plan with nothing to copy.
  EXPECT_EQ(read_file(pending["artifactPath"].get<std::string>()), kArchive);
}

}  // namespace
}  // namespace vlm::app
