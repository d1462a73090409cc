// A library install planned by the library install planner from a real entry, adapter row in
// plugins and game folder as a "library_install" transaction in manager.db, then applied through apply_plan with the engine's pre-apply check in
// place: it applies while nothing moved, and is refused, untouched, once the adapter was rebound
// or raised or the plan edited.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <variant>

#include <nlohmann/json.hpp>

#include "adapter_text.hpp"
#include "files/archive/seven_zip.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/context.hpp"
#include "library_fixture.hpp"
#include "mods/install_library/pre_apply_check.hpp"
#include "mods/mod_installs/library_install.hpp"
#include "records/file_plan.hpp"
#include "records/library_request.hpp"

namespace vlm::install_library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;
using testing::sha256_of;

// Two members of different content and size, so that swapping their targets would change the
// hashes a test sees.
const std::string kPlugin = "plugin bytes";
const std::string kTexture(5000, 't');

// Prepares an entry with a real archive, an adapter and a game folder, then leaves planning and
// applying to the tests. Both steps get the same ctx_, so the check registered on its hooks is in
// force when a plan is applied.
class LibraryInstallApply : public ::testing::Test {
 protected:
  void SetUp() override {
    archive::set_seven_zip_program_for_tests("/usr/bin/7zz");
    fs::create_directories(fixture_.game_root() / "Data");
    // A file that belongs to no plan. It shows up in each listing of the game folder, so a plan
    // that removed or changed it would be noticed.
    vlm::testing::write_file(fixture_.game_root() / "Data" / "keep.esp", "kept");
    // Has to exist before a plan is made, since the game row already names this adapter.
    fixture_.add_adapter_row("test-game", "1.0.0", testing::adapter_text("test-game", "1.0.0"));
    const std::string bytes = testing::make_archive(fixture_.temp().path(), "zip",
                                                    {{"Mod/a.esp", kPlugin}, {"Mod/t/b.dds", kTexture}});
    fixture_.add_library_entry("lib_a", "Mod.zip", bytes);
    // Built last, over the filled database; the optional allows that, because the context cannot
    // be made when the test object is constructed.
    ctx_ = transaction::wrap_db_state(fixture_.db(), fixture_.roots());
    register_library_install_check(*ctx_->hooks);
  }

  // The program path is set outside the test object, so it would stay in force for later tests if
  // it were not cleared.
  void TearDown() override { archive::set_seven_zip_program_for_tests(std::nullopt); }

  // Plans the install of the entry's two members below the adapter's "Data" root through the
  // library install planner and answers the plan's id.
  std::string record_plan() {
    // Here each pair is the archive member and then its target, the reverse of CheckedMappings.
    // "Mod/t/b.dds" to "textures/b.dds" ends up as Data/textures/b.dds in the game folder.
    const records::LibraryInstallRequest request{
        std::string(testing::kGameId), "lib_a",
        records::ApprovedMappingsMode{std::string("plugin"),
                                      records::LibrarySourceKind::Archive,
                                      {{"Mod/a.esp", "a.esp"}, {"Mod/t/b.dds", "textures/b.dds"}}}};
    auto planned = mod_installs::plan_library_install(*ctx_, request, std::nullopt, {});
    // Throwing means that a test which gets an id can rely on the plan having been recorded.
    if (!planned) throw std::runtime_error(planned.error().display());
    return planned->plan.id;
  }

  // Finds the install that belongs to a plan. On a failed query the error text is returned in its
  // place, so a comparison fails with the reason in view.
  std::string install_of(const std::string& plan_id) {
    auto id = fixture_.db().lock()->query_scalar<std::string>(
        "SELECT install_id FROM install_transactions WHERE transaction_id=?1", {plan_id});
    return id ? *id : id.error().display();
  }

  // Reads the stored status and not the result of apply_plan, which lets a test see whether a
  // refusal left a trace in the row.
  std::string status_of(const std::string& plan_id) {
    auto status = fixture_.db().lock()->query_scalar<std::string>("SELECT status FROM file_transactions WHERE id=?1",
                                                                  {plan_id});
    return status ? *status : status.error().display();
  }

  // Every file below the game folder by its relative path, with its SHA-256.
  std::map<std::string, std::string> game_files() const {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(fixture_.game_root())) {
      // Folders are skipped, so an empty folder left behind does not show in the result. The map
      // sorts by path, which makes the listing independent of the order in which the disk returns
      // the files.
      if (item.is_regular_file()) {
        files[item.path().lexically_relative(fixture_.game_root()).generic_string()] = sha256_of(
            vlm::testing::read_file(item.path()));
      }
    }
    return files;
  }

  // Declared before ctx_, which is built from its database and roots and is therefore destroyed
  // first.
  LibraryFixture fixture_;
  std::optional<transaction::TransactionContext> ctx_;
};

TEST_F(LibraryInstallApply, AppliesAndCopiesTheVerifiedMembers) {
  const std::string plan_id = record_plan();
  const auto applied = transaction::apply_plan(*ctx_, plan_id);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(status_of(plan_id), "committed");
  // The whole map is compared, so a surplus file fails the test just as a missing one does, and
  // keep.esp must still have its old content.
  EXPECT_EQ(game_files(), (std::map<std::string, std::string>{{"Data/a.esp", sha256_of(kPlugin)},
                                                              {"Data/keep.esp", sha256_of("kept")},
                                                              {"Data/textures/b.dds", sha256_of(kTexture)}}));
}

// A change made between planning and applying, with the refusal it must cause. The plan id is
// passed for changes that edit the stored plan; the adapter changes ignore it.
struct ChangeCase {
  std::string name;
  std::function<void(LibraryFixture&, const std::string& plan_id)> change;
  std::string text;
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

// The base already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class LibraryInstallChanged : public LibraryInstallApply, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(LibraryInstallChanged, IsRefusedAndLeavesTheGameAlone) {
  const std::string plan_id = record_plan();
  // Taken after planning and before the change, so the comparison at the end covers just what
  // apply_plan did to the game folder.
  const auto before = game_files();
  GetParam().change(fixture_, plan_id);
  const auto applied = transaction::apply_plan(*ctx_, plan_id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), GetParam().text);
  // The refusal leaves the plan in the status it had before, not as committed.
  EXPECT_EQ(status_of(plan_id), "approved");
  EXPECT_EQ(game_files(), before);
}

// The new adapter gets its row before the game is pointed at it, so the refusal is for a different
// adapter and not for a missing one.
void rebind_adapter(LibraryFixture& fixture, const std::string&) {
  fixture.add_adapter_row("other-game", "1.0.0", testing::adapter_text("other-game", "1.0.0"));
  fixture.exec("UPDATE games SET adapter_slug='other-game'");
}

// The slug stays the same and its row is overwritten, so the game is still bound to it while the
// version goes from 1.0.0 to 1.1.0.
void raise_adapter_version(LibraryFixture& fixture, const std::string&) {
  fixture.add_adapter_row("test-game", "1.1.0", testing::adapter_text("test-game", "1.1.0"));
}

void copy_into_move(LibraryFixture& fixture, const std::string& plan_id) {
  // The lock is a temporary that ends with this statement, so the exec at the end can take it
  // again.
  auto text = fixture.db().lock()->query_scalar<std::string>("SELECT plan_json FROM file_transactions WHERE id=?1",
                                                             {plan_id});
  // In a helper like this a failed ASSERT records the failure and returns from the helper alone;
  // the calling test still goes on.
  ASSERT_TRUE(text) << text.error().display();
  auto plan = records::read_file_plan(*text);
  ASSERT_TRUE(plan) << plan.error().display();
  // Copied by value on purpose: the next line replaces the variant's content, and a reference into
  // it would dangle while src and dst are read.
  const auto copy = std::get<records::CopyOp>(plan->entries.front().operation);
  // Source and target stay as planned, so the kind of operation is the one thing that differs from
  // the approved entry.
  plan->entries.front().operation = records::MoveOp{copy.src, copy.dst};
  fixture.exec("UPDATE file_transactions SET plan_json=?1 WHERE id=?2", {records::write_file_plan(*plan), plan_id});
}

void copy_from_the_cache_folder(LibraryFixture& fixture, const std::string& plan_id) {
  auto text = fixture.db().lock()->query_scalar<std::string>("SELECT plan_json FROM file_transactions WHERE id=?1",
                                                             {plan_id});
  ASSERT_TRUE(text) << text.error().display();
  auto plan = records::read_file_plan(*text);
  ASSERT_TRUE(plan) << plan.error().display();
  // A reference this time, since the source is edited in place and the operation remains a copy.
  // With a source of <cache>/Mod/a.esp the two parent_path calls drop a.esp and then Mod, which
  // leaves the cache folder. The number of calls therefore depends on how deep the first member
  // lies in the archive.
  auto& copy = std::get<records::CopyOp>(plan->entries.front().operation);
  // The cache folder itself, not a verified file below it.
  copy.src = fs::path(copy.src).parent_path().parent_path().native();
  fixture.exec("UPDATE file_transactions SET plan_json=?1 WHERE id=?2", {records::write_file_plan(*plan), plan_id});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryInstallChanged,
    ::testing::Values(
        ChangeCase{"adapter_rebound", rebind_adapter, "模组库来源或游戏适配包已变化，请重新生成计划"},
        ChangeCase{"adapter_version_raised", raise_adapter_version, "安装根或适配包版本已变化，请重新生成计划"},
        ChangeCase{"copy_edited_into_move", copy_into_move, "模组库安装只能复制已验证文件"},
        ChangeCase{"copy_source_is_the_cache_folder", copy_from_the_cache_folder, "模组库安装的来源或目标超出已审核范围"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LibraryInstallApply, ATransactionWithoutItsInstallRowIsRefused) {
  const std::string plan_id = record_plan();
  // Removes the install row but keeps the file transaction, so the plan can still be found and is
  // refused for the missing counterpart.
  fixture_.exec("DELETE FROM install_transactions");
  const auto applied = transaction::apply_plan(*ctx_, plan_id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "模组库安装事务缺少对应安装清单");
  EXPECT_EQ(status_of(plan_id), "approved");
}

TEST_F(LibraryInstallApply, ASecondPlanOfTheSameArchiveFailsOnceTheFirstIsCommitted) {
  const std::string first = record_plan();
  // Both plans are made before either is applied. Planning the same entry twice is allowed, since
  // record_plan would throw otherwise; the conflict arises once the first is committed.
  const std::string second = record_plan();
  ASSERT_TRUE(transaction::apply_plan(*ctx_, first));
  // Taken after the first install, so the final comparison shows that the second attempt left the
  // installed files as they were.
  const auto before = game_files();
  const auto applied = transaction::apply_plan(*ctx_, second);
  ASSERT_FALSE(applied);
  // The message names the install that is in the way, so the expected text is built from the first
  // plan's install id and not from the second's.
  EXPECT_EQ(applied.error().text(), "该模组库归档已有活动安装记录（" + install_of(first) +
                                        "）。请用 inspect_install 检查现有文件和归属，再按检查结果处理。");
  EXPECT_EQ(status_of(second), "approved");
  EXPECT_EQ(game_files(), before);
}

}  // namespace
}  // namespace vlm::install_library
