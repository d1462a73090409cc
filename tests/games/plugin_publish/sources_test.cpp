// The publication sources over real drafts and installed packages made through the plug-in
// workflow: what each reader hands its step, and every refusal of a source that is no longer what
// the user reviewed.
#include "games/plugin_publish/sources.hpp"

#include <gtest/gtest.h>

#include "files/transaction/plan.hpp"
#include "games/adapter_packages/draft_removal.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "games/adapter_packages/install.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/plugin_fixture.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/plugin_publish/provenance.hpp"
#include "games/plugin_publish/source_files.hpp"
#include "publish_fixture.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::plugin_publish::testing {
namespace {

using adapter_packages::testing::PluginWorkspace;
using vlm::testing::read_file;
using vlm::testing::write_file;

// Runs the publication loaders, the draft lock, the single-file reader and the install plan check
// on a real workspace. committed_draft() writes a draft and remembers its transaction and folder;
// installed() builds on it, applies the install plan and reconciles. One of them must therefore
// run before a test uses draft_dir_, write_transaction_ or the package on disk. A refusal test
// then spoils one thing, such as a file, a path or a database row, and checks the error that comes
// back. The parameterized suite at the end does the same to a loaded plan in memory.
class PublicationSources : public PluginWorkspace {
 public:
  std::string committed_draft() {
    auto written = adapter_packages::create_plugin_draft(ctx(), "demo-game", demo_adapter(), demo_skill());
    apply(vlm::testing::checked_value(written, "the draft").plan.id);
    write_transaction_ = written->plan.id;
    draft_dir_ = fs::path(written->draft.path);
    return written->draft.id;
  }
  // Installs a committed draft and lets the reconciliation register it; the install plan's id.
  std::string installed() {
    const std::string draft = committed_draft();
    // The install has a plan of its own, so the id returned here is not write_transaction_: this
    // one names the deployment, the other the write of the draft.
    auto preview = adapter_packages::plan_plugin_install(ctx(), draft);
    apply(vlm::testing::checked_value(preview, "the install's plan").plan.id);
    auto report = adapter_packages::run_under_plugin_locks(ctx());
    EXPECT_TRUE(report) << report.error().debug();
    return preview->plan.id;
  }
  fs::path package_dir() const { return adapter_packages::installed_package_dir(roots(), "demo-game"); }

  Result<LoadedPublicationSource> load_draft(const std::string& id) {
    return load_draft_for_publication(ctx(), id, load_publication_package);
  }
  Result<LoadedPublicationSource> load_installed(const std::string& slug) {
    return load_installed_adapter_for_publication(ctx(), slug, load_publication_package);
  }

  // Id of the plan that wrote the draft; empty until committed_draft() has run.
  std::string write_transaction_;
  fs::path draft_dir_;
};

TEST_F(PublicationSources, ACommittedDraftIsReadWithItsWriteTransaction) {
  const std::string id = committed_draft();
  auto loaded = load_draft(id);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  // The source names the writing transaction as well as the draft, because
  // lock_committed_draft_source() later checks that transaction's status.
  EXPECT_EQ(loaded->source, (records::PublicationSource{records::DraftSource{id, write_transaction_}}));
  EXPECT_EQ(loaded->files, demo_files());
  EXPECT_EQ(loaded->package.adapter.slug, "demo-game");
  EXPECT_EQ(loaded->package.skill_markdown, demo_skill());
}

TEST_F(PublicationSources, ADraftEditedAfterValidationIsNotPublishable) {
  const std::string id = committed_draft();
  write_file(draft_dir_ / "SKILL.md", demo_skill() + "\nOne more line.\n");
  auto loaded = load_draft(id);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), AppError::denied("Only a valid committed draft can be published"));
}

TEST_F(PublicationSources, ADraftInTheTrashIsRefused) {
  const std::string id = committed_draft();
  ASSERT_TRUE(adapter_packages::delete_plugin_draft_locked(ctx(), id));
  auto loaded = load_draft(id);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), AppError::conflict("插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿"));
}

TEST_F(PublicationSources, ADraftWhoseWriteIsNoLongerCommittedIsRefusedUnderTheLock) {
  const std::string id = committed_draft();
  const records::PublicationSource source = records::DraftSource{id, write_transaction_};
  {
    // The inner block ends the lock's life before the status changes, so the second call does not
    // meet a lock still held by this test.
    auto held = lock_committed_draft_source(ctx(), source);
    ASSERT_TRUE(held) << held.error().debug();
    ASSERT_TRUE(held->has_value());
    EXPECT_TRUE((*held)->owns_lock());
  }
  exec("UPDATE file_transactions SET status='rolled_back' WHERE id=?1", {write_transaction_});
  auto refused = lock_committed_draft_source(ctx(), source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::conflict("插件草稿写入事务不再处于已提交状态"));
  // The lock went with the failure: an installed source takes none and still succeeds at once.
  auto installed = lock_committed_draft_source(ctx(), records::InstalledSource{"demo-game", "external", std::nullopt});
  ASSERT_TRUE(installed);
  EXPECT_FALSE(installed->has_value());
}

TEST_F(PublicationSources, AnInstalledPackageIsTracedToItsDeployment) {
  const std::string deployment = installed();
  auto loaded = load_installed("demo-game");
  ASSERT_TRUE(loaded) << loaded.error().debug();
  // The loader gets just the slug and has to find the deployment id itself, by matching the files
  // on disk with a committed deployment.
  EXPECT_EQ(loaded->source, (records::PublicationSource{records::InstalledSource{"demo-game", "external", deployment}}));
  EXPECT_EQ(loaded->files, demo_files());
}

TEST_F(PublicationSources, AnInstalledAdapterEditedOnDiskDiffersFromItsRegistryEntry) {
  installed();
  std::string edited = demo_adapter();
  // Both phrases are 17 characters long, so the file keeps its size and the text alone gives the
  // edit away.
  edited.replace(edited.find("Demo Game Adapter"), 17, "Demo Game Adapted");
  write_file(package_dir() / "adapter.json", edited);
  auto loaded = load_installed("demo-game");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), AppError::conflict("Installed adapter differs from its registry entry"));
}

TEST_F(PublicationSources, ALinkOnTheSourcePathIsRefused) {
  installed();
  const fs::path moved = package_dir().parent_path() / "moved-demo";
  // The files behind the link are the ones that were installed, so a check of contents alone would
  // pass; the link in the path is what is refused.
  fs::rename(package_dir(), moved);
  fs::create_directory_symlink(moved, package_dir());
  auto loaded = load_installed("demo-game");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), AppError::denied("Publication source contains a symlink"));
}

TEST_F(PublicationSources, APackageFolderWithAThirdFileIsRefused) {
  installed();
  write_file(package_dir() / "notes.txt", "x");
  auto loaded = load_installed("demo-game");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), AppError::denied("Publication package must contain exactly adapter.json and SKILL.md"));

  // Names are compared byte for byte: another letter case is another file.
  fs::remove(package_dir() / "notes.txt");
  // With notes.txt gone the folder holds two files again, so this refusal comes from the spelling
  // of the name.
  fs::rename(package_dir() / "SKILL.md", package_dir() / "skill.md");
  auto renamed = load_installed("demo-game");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), AppError::denied("Publication package must contain exactly adapter.json and SKILL.md"));
}

TEST_F(PublicationSources, OnlyAnExternalRegisteredPackageIsRead) {
  auto unknown = load_installed("demo-game");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), AppError::not_found("Installed package"));

  installed();
  // Files and deployment stay intact; the changed source column alone makes the package foreign.
  exec("UPDATE plugins SET source='catalog' WHERE slug='demo-game'");
  auto foreign = load_installed("demo-game");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), AppError::denied("Installed package is unverified or has unknown ownership"));
}

TEST_F(PublicationSources, AnUnreadableDeploymentRecordStopsTheSearch) {
  installed();
  // A lone brace cannot be parsed. The error has to surface as Json; skipping the record would end
  // in the answer that no deployment matches, which hides the damage.
  exec("UPDATE plugin_deployments SET package_json='{'");
  auto loaded = load_installed("demo-game");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Json);
}

TEST_F(PublicationSources, ADeploymentRecordOfAnotherVersionNeverMatches) {
  installed();
  // This record still parses, so it is passed over as no match, and with no other deployment left
  // the search ends in a denial.
  exec("UPDATE plugin_deployments SET package_json=json_set(package_json,'$.schemaVersion',2)");
  auto loaded = load_installed("demo-game");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), AppError::denied("Installed external package has no matching committed deployment"));
}

TEST_F(PublicationSources, AnOlderDeploymentOfTheSameFilesProvesThePackage) {
  const std::string deployment = installed();
  // A later committed deployment of other texts at the same folder, newer by rowid.
  exec(
      "INSERT INTO file_transactions(id,kind,status,summary,plan_json,created_at) "
      "SELECT 'later',kind,status,summary,plan_json,created_at FROM file_transactions WHERE id=?1",
      {deployment});
  // Slug and folder stay equal, and the transaction inserted above copies the committed status, so
  // the changed skill text is what rules this row out.
  exec(
      "INSERT INTO plugin_deployments(transaction_id,slug,install_path,package_json,created_at) "
      "SELECT 'later',slug,install_path,json_set(package_json,'$.content.skillMarkdown','other'),created_at "
      "FROM plugin_deployments WHERE transaction_id=?1",
      {deployment});
  auto loaded = load_installed("demo-game");
  ASSERT_TRUE(loaded) << loaded.error().debug();
  // The search has to go past 'later' to the older row, whose texts equal the files on disk.
  EXPECT_EQ(std::get<records::InstalledSource>(loaded->source).deployment_transaction_id, deployment);
}

TEST_F(PublicationSources, AOneRowReaderRefusesTheWrongNumberOfParameters) {
  auto locked = ctx().db.lock();
  // The statement has one placeholder and gets no value. SQLite reads an unbound parameter as NULL
  // and would simply find no row, so a wrong count must be an error and not pass for missing data.
  auto text = query_text_row(locked.conn(), "SELECT package_json FROM plugin_deployments WHERE transaction_id=?1", {});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), AppError::db("Wrong number of parameters passed to query. Got 0, needed 1"));
}

TEST_F(PublicationSources, AStepRunsWhileTheFileTransactionLockIsHeld) {
  const std::string id = committed_draft();
  // The step tries to take the global lock itself and returns true when it cannot, which shows
  // that the loader holds it meanwhile. The step's Result<bool> is also what the loader returns.
  auto held = load_draft_for_publication(ctx(), id, [](const auto&, const auto&, const auto&) -> Result<bool> {
    return !storage_location::try_lock_global_state().owns_lock();
  });
  ASSERT_TRUE(held) << held.error().debug();
  EXPECT_TRUE(*held);
  EXPECT_TRUE(storage_location::try_lock_global_state().owns_lock());
}

TEST_F(PublicationSources, SourceFilesAreReadUpToTheCatalogsLimit) {
  const fs::path dir = roots().staging_dir() / "limits";
  fs::create_directories(dir);
  // The bound is inclusive: a file of exactly the limit is read, one byte more is refused. The
  // filler is not JSON, so the reader judges size and not content.
  for (const auto& [name, limit] :
       {std::pair{"adapter.json", kMaxAdapterJsonBytes}, std::pair{"SKILL.md", kMaxSkillMarkdownBytes}}) {
    write_file(dir / name, std::string(limit, 'a'));
    auto at_limit = read_publication_file(roots(), dir, name, limit);
    ASSERT_TRUE(at_limit) << at_limit.error().debug();
    EXPECT_EQ(at_limit->size, limit);
    write_file(dir / name, std::string(limit + 1, 'a'));
    auto above = read_publication_file(roots(), dir, name, limit);
    ASSERT_FALSE(above) << name;
    EXPECT_EQ(above.error(), AppError::invalid("文本文件超过读取上限"));
  }
  // Three steps up from the limits folder lead two levels above the staging folder. No file "x" is
  // created there, yet the error reports the path and not a missing file.
  auto outside = read_publication_file(roots(), dir.parent_path().parent_path().parent_path(), "x", 1);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), AppError::path_escape("Publication source is not a managed package path"));
}

TEST_F(PublicationSources, DotComponentsAndRepeatedSeparatorsDoNotCountButAParentStepIsRefused) {
  const fs::path dir = roots().staging_dir() / "dots";
  fs::create_directories(dir);
  write_file(dir / "adapter.json", "{}");
  // A trailing dot, a doubled separator and a dot in the middle all spell the same folder.
  // operator/ does not normalize, so the dot reaches the reader as written.
  for (const std::string& spelled :
       {dir.string() + "/.", dir.string() + "//", (dir.parent_path() / "." / "dots").string()}) {
    auto read = read_publication_file(roots(), fs::path(spelled), "adapter.json", kMaxAdapterJsonBytes);
    ASSERT_TRUE(read) << spelled << ": " << read.error().debug();
    EXPECT_EQ(read->size, 2u);
  }
  // This path leads back to the same folder too, but the ".." itself is refused, wherever it ends.
  auto parent = read_publication_file(roots(), dir / ".." / "dots", "adapter.json", kMaxAdapterJsonBytes);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error(), AppError::path_escape("Publication source is not a managed package path"));
}

// The install plan of a real deployment, changed one way per case.
struct PlanCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::function<void(records::FilePlan&, records::PublicationFiles&)> change;
  // The exact error expected; empty when the changed plan must still pass.
  std::optional<AppError> refusal;
};

class VerifyReviewedCopyPlan : public PublicationSources, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(VerifyReviewedCopyPlan, ChecksTheTwoCopies) {
  const std::string deployment = installed();
  auto plan = transaction::load_plan_json(ctx(), deployment);
  ASSERT_TRUE(plan) << plan.error().debug();
  auto files = demo_files();
  // The change reaches the plan in memory; the stored plan and the files on disk stay as
  // installed.
  GetParam().change(*plan, files);
  auto checked = verify_reviewed_copy_plan(*plan, deployment, draft_dir_, package_dir(), files);
  if (!GetParam().refusal) {
    EXPECT_TRUE(checked) << checked.error().debug();
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), *GetParam().refusal);
}

const AppError kNotReviewed = AppError::invalid("Installed publication provenance is not a reviewed two-file plan");

// Swapped entries pass, so the copies are not tied to their position. The size case raises one
// entry's source size by 1 while the expected files keep theirs, and this is reported as a hash
// difference. In the target case += appends plain text to the path without a separator, so a
// destination ending in adapter.json would end in adapter.json.bak.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyReviewedCopyPlan,
    ::testing::Values(
        PlanCase{"AsPlanned", [](auto&, auto&) {}, std::nullopt},
        PlanCase{"SkillCopiedFirst", [](auto& plan, auto&) { std::swap(plan.entries[0], plan.entries[1]); }, std::nullopt},
        PlanCase{"ThreeEntries", [](auto& plan, auto&) { plan.entries.push_back(plan.entries[0]); }, kNotReviewed},
        PlanCase{"NotReviewed", [](auto& plan, auto&) { plan.requires_review = false; }, kNotReviewed},
        PlanCase{"OtherTransaction", [](auto& plan, auto&) { plan.id = "other"; }, kNotReviewed},
        PlanCase{"SourceSizeOffByOne", [](auto& plan, auto&) { plan.entries[1].source->size += 1; },
                 AppError::conflict("Installed publication plan hashes differ")},
        PlanCase{"OtherTarget",
                 [](auto& plan, auto&) { std::get<records::CopyOp>(plan.entries[0].operation).dst += ".bak"; },
                 AppError::invalid("Installed publication plan paths differ")}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::plugin_publish::testing
