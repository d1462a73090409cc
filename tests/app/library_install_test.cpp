// Installing an archive of the mod library on a real start-up: the archive packed by 7-Zip and
// filed in the library as a desktop import, the plan made by plan_library_install with the
// application's own state, then applied, inspected and uninstalled through the dispatcher with the
// game folder proven back to its digest; the refusals of a plan whose inputs moved under it.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/util/digest.hpp"
#include "core/util/uuid.hpp"
#include "mod_install_fixture.hpp"
#include "mods/library/ingest.hpp"
#include "mods/mod_installs/library_install.hpp"
#include "records/library_request.hpp"

namespace vlm::app::testing {
namespace {

// The planner must answer with this exact text. Both the adapter plan and the mappings plan below
// compare it whole as their first warning, so a change of wording there has to be repeated here.
constexpr std::string_view kIntegrityWarning = "模组库 SHA-256 只证明载荷完整性；安装不证明代码安全、加载器或依赖已就绪";
// Expected when the entry, the game row or the adapter row changes at the BeforeCommit stage. A
// change at the later BeforeFinalEntryRead stage gets a different text, which is how the cases
// tell the two checks apart.
constexpr std::string_view kConfigChanged = "模组库或游戏安装配置已变化，请重新生成计划";

// Each test files an archive in the library, builds a typed request and calls the planner
// directly, then applies or inspects the result through the helpers of the base fixture. Both
// routes work on the same state_, so rows written by planning are the ones the commands later
// find.
class LibraryInstall : public ModInstallCommands {
 protected:
  // The hook is set through a free function and so outlives the test object. The moved-input test
  // installs a lambda that captures its locals by reference; clearing it first keeps any later
  // plan from calling it after those locals are gone.
  void TearDown() override {
    mod_installs::set_library_plan_hook_for_tests({});
    ModInstallCommands::TearDown();
  }

  // `files` packed by 7-Zip as `name` and filed in the game's library as a committed desktop
  // import would be; the entry id.
  std::string file_in_library(const std::map<std::string, std::string>& files, const std::string& name) {
    // The name given here travels on as the library file name, because the next helper reads it
    // back from the packed path.
    return file_archive_in_library(pack(files, name));
  }

  // Takes any archive already on disk and only reads it. The bytes are copied into staging under a
  // fresh folder, described by their digest and size, and handed to the same import function with
  // the database and roots of the running state.
  std::string file_archive_in_library(const fs::path& archive) {
    const std::string name = archive.filename().native();
    const std::string bytes = read_file(archive);
    // The UUID keeps two archives of the same name in separate staging folders, and its first
    // eight characters make the entry id: a folder beginning 3f2a91c4 gives lib_3f2a91c4.
    const std::string folder = util::new_uuid_v4();
    const fs::path staged_path = state_->roots.staging_dir() / "imports" / folder / name;
    write_file(staged_path, bytes);
    // Digest and size are computed from the bytes just written, so the staged record describes
    // exactly the file it points to.
    const mod_library::StagedImport staged{"lib_" + folder.substr(0, 8), staged_path, name,
                                           util::hex_encode(util::sha256(bytes)), static_cast<std::int64_t>(bytes.size())};
    auto entry = mod_library::import_local_archive_to_library({state_->db, state_->roots}, staged, "Test Game",
                                                              std::string(kGame));
    // GoogleTest's ASSERT macros need a void function, hence EXPECT here. The streamed error is
    // evaluated only when the expectation fails, so a successful entry is not asked for one.
    EXPECT_TRUE(entry) << entry.error().debug();
    return staged.id;
  }

  // The two empty optionals are the folder name and the FOMOD selection, in that order; the
  // refusal cases further down fill them in one at a time.
  records::LibraryInstallRequest adapter_request(const std::string& entry_id) {
    return {std::string(kGame), entry_id, records::AdapterInstallMode{"data", std::nullopt, std::nullopt}};
  }

  // Returns the typed plan or error instead of a command's JSON. This is no dry run: a successful
  // call leaves rows with status "planned" in the database.
  Result<mod_installs::InstallPlan> plan(const records::LibraryInstallRequest& request) {
    return mod_installs::plan_library_install(transaction_context(*state_), request, std::nullopt, {});
  }

  // If the plan unexpectedly succeeds, the word "planned" is returned, so the caller's comparison
  // fails with readable text and no error is read from a success value.
  std::string refusal(const records::LibraryInstallRequest& request) {
    auto planned = plan(request);
    EXPECT_FALSE(planned);
    return planned ? std::string("planned") : planned.error().text();
  }

  // One number covers the three tables that a successful plan writes to. The refusal tests take it
  // after the archive is filed and expect it unchanged afterwards.
  std::int64_t rows() {
    return count(
        "SELECT (SELECT count(*) FROM installs)+(SELECT count(*) FROM install_transactions)+"
        "(SELECT count(*) FROM file_transactions)");
  }

  // Two members lie below Data/ and one outside it, so one archive shows both what the "data" type
  // installs and what it reports as ignored.
  const std::map<std::string, std::string> members_{
      {"Data/mod.esp", "plugin bytes"}, {"Data/textures/mod/rock.dds", "rock texture"}, {"readme.txt", "read me"}};
};

TEST_F(LibraryInstall, PlansAppliesAndUninstallsBackToTheGameFolderDigest) {
  // Taken before anything is filed or planned, so the equality after the uninstall covers the
  // whole course of plan, apply and uninstall.
  const auto before = digest_tree(game_);
  const std::string entry = file_in_library(members_, "Rock Pack.7z");
  // Read back from the row because the import decides which name is stored, and the plan's summary
  // is expected to quote the stored one.
  const std::string name = scalar("SELECT name FROM mod_library_entries WHERE id=?1", entry);

  auto planned = plan(adapter_request(entry));
  ASSERT_TRUE(planned) << planned.error().debug();
  const std::string text = mod_installs::write_install_plan(*planned);
  // The expected list is not alphabetical, so the comparison holds the writer to its key order as
  // well as to the set of keys.
  EXPECT_EQ(keys_of(text),
            (std::vector<std::string>{"installId", "gameId", "modType", "installRoot", "artifactSha256", "downloadOrigin",
                                      "plan", "warnings", "ignoredFiles", "requiresReview"}));
  const json answer = json::parse(text);
  EXPECT_EQ(answer["modType"], "data");
  EXPECT_EQ(answer["installRoot"], game_.native());
  EXPECT_EQ(answer["artifactSha256"], scalar("SELECT sha256 FROM mod_library_entries WHERE id=?1", entry));
  // A local import has no download behind it; the writer keeps the key and gives it a null.
  EXPECT_TRUE(answer["downloadOrigin"].is_null());
  EXPECT_EQ(answer["requiresReview"], true);
  EXPECT_EQ(answer["warnings"], json::array({kIntegrityWarning, "Data mods go to the game folder", "No load order"}));
  EXPECT_EQ(answer["ignoredFiles"], json::array({"readme.txt"}));
  EXPECT_EQ(answer["plan"]["summary"], "从模组库安装 " + name + " 到 Test Game");

  const std::string install_id = planned->install_id;
  const std::string txn = planned->plan.id;
  // Planning alone has written these rows, before any file reaches the game folder. In SQLite a
  // NULL operand makes the whole || result NULL, so each joined comparison also proves that none
  // of its columns is empty.
  EXPECT_EQ(scalar("SELECT status||'|'||kind||'|'||game_id FROM file_transactions WHERE id=?1", txn),
            "planned|library_install|" + std::string(kGame));
  EXPECT_EQ(scalar("SELECT status||'|'||source||'|'||install_root FROM installs WHERE id=?1", install_id),
            "planned|local|" + game_.native());
  EXPECT_EQ(scalar("SELECT transaction_id||'|'||action FROM install_transactions WHERE install_id=?1", install_id),
            txn + "|install");
  // The metadata ties the install row to both its library entry and its file transaction.
  const json metadata = json::parse(scalar("SELECT metadata_json FROM installs WHERE id=?1", install_id));
  EXPECT_EQ(metadata["libraryEntryId"], entry);
  EXPECT_EQ(metadata["sourceKind"], "archive");
  EXPECT_EQ(metadata["rootId"], "game-root");
  EXPECT_EQ(metadata["adapterVersion"], "1.0.0");
  EXPECT_EQ(metadata["transactionId"], txn);

  // What is applied is the file transaction, not the install; the install row is expected to
  // follow from "planned" to "enabled".
  apply(txn);
  // The "data" type drops the leading folder: Data/textures/mod/rock.dds becomes
  // textures/mod/rock.dds below the game folder.
  EXPECT_EQ(read_file(game_ / "mod.esp"), "plugin bytes");
  EXPECT_EQ(read_file(game_ / "textures/mod/rock.dds"), "rock texture");
  EXPECT_FALSE(fs::exists(game_ / "readme.txt"));
  EXPECT_EQ(install_status(install_id), "enabled");
  const json inspection = ok("inspect_install", json{{"installId", install_id}});
  EXPECT_EQ(inspection["canUninstall"], true);
  EXPECT_EQ(inspection["reconciliation"]["recommendedAction"], "safe_uninstall");

  // The same archive is not planned twice while its install is live.
  EXPECT_EQ(refusal(adapter_request(entry)), "该模组库归档已有活动安装记录（" + install_id +
                                                 "）。请用 inspect_install 检查现有文件和归属，再按检查结果处理。");

  // The uninstall is a plan of its own with its own transaction id, so the id to apply comes from
  // this answer and not from txn.
  const json uninstall = ok("plan_uninstall", json{{"installId", install_id}});
  apply(uninstall["id"].get<std::string>());
  EXPECT_EQ(install_status(install_id), "uninstalled");
  EXPECT_EQ(digest_tree(game_), before);

  // Uninstalled, it may be planned again.
  EXPECT_TRUE(plan(adapter_request(entry)));
}

// With approved mappings the target is used as written, relative to the registered game root.
// Data/mod.esp therefore goes to Data/Plugins/mod.esp and keeps its Data folder, unlike under the
// adapter's "data" type.
TEST_F(LibraryInstall, ReviewedMappingsWithoutAModTypeGoBelowTheGameFolder) {
  const std::string entry = file_in_library(members_, "Rock Pack.zip");
  // The first field is the mod type, left empty here, which the planner answers with the type
  // "manual"; the last is the list of source and target pairs.
  const records::LibraryInstallRequest request{std::string(kGame), entry,
                                               records::ApprovedMappingsMode{std::nullopt,
                                                                             records::LibrarySourceKind::Archive,
                                                                             {{"Data/mod.esp", "Data/Plugins/mod.esp"}}}};
  auto planned = plan(request);
  ASSERT_TRUE(planned) << planned.error().debug();
  EXPECT_EQ(planned->mod_type, "manual");
  EXPECT_EQ(planned->warnings,
            (std::vector<std::string>{std::string(kIntegrityWarning),
                                      "未选择适配包安装规则；只按审核过的作者文件映射相对于已登记游戏根目录安装"}));
  // Whatever has no mapping is ignored, even rock.dds, which the adapter's rule would have
  // installed: three members, one mapping, two ignored.
  EXPECT_EQ(planned->ignored_files, (std::vector<std::string>{"Data/textures/mod/rock.dds", "readme.txt"}));
  const json metadata = json::parse(scalar("SELECT metadata_json FROM installs WHERE id=?1", planned->install_id));
  EXPECT_EQ(metadata["modType"], "manual");
  // No adapter type was chosen, so there is no root id. Reading through a const json needs the key
  // to exist, so the test relies on an explicit null in the metadata.
  EXPECT_TRUE(metadata["rootId"].is_null());
  apply(planned->plan.id);
  EXPECT_EQ(read_file(game_ / "Data/Plugins/mod.esp"), "plugin bytes");
}

// One change made to the database while a plan is under way. The name becomes part of the
// GoogleTest test name, so it must be unique and hold only letters, digits and underscores.
struct MovedInput {
  std::string name;
  mod_installs::LibraryPlanStage stage;
  // The entry id is bound to every statement, so each must contain ?1. Those on games and plugins
  // have no use for it and carry WHERE ?1 IS NOT NULL, which keeps the parameter present and
  // matches all rows.
  std::string change;  // SQL run at that stage; ?1 is the entry id
  std::string text;
};

class LibraryInstallMovedInput : public LibraryInstall, public ::testing::WithParamInterface<MovedInput> {};

TEST_P(LibraryInstallMovedInput, IsRefusedAndLeavesNoRow) {
  const std::string entry = file_in_library(members_, "Rock Pack.zip");
  // Counted after the import and before the hook is set, so only rows left by the refused plan
  // could change it.
  const std::int64_t before = rows();
  const MovedInput& moved = GetParam();
  // The hook runs inside plan_library_install, while entry and moved are still in scope. It acts
  // only at the stage of the current case and does nothing at the others.
  mod_installs::set_library_plan_hook_for_tests([&](mod_installs::LibraryPlanStage stage) {
    if (stage == moved.stage) exec(moved.change, {entry});
  });
  EXPECT_EQ(refusal(adapter_request(entry)), moved.text);
  // Holds for the latest stage too: a plan refused after its validation keeps none of its rows.
  EXPECT_EQ(rows(), before);
  EXPECT_FALSE(fs::exists(game_ / "mod.esp"));
}

// The same rename is tried at two stages and must be refused at both. Dropping the final read of
// the entry would let the second rename through unnoticed, although the first would still be
// caught.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryInstallMovedInput,
    ::testing::Values(
        MovedInput{"entry_renamed_before_commit", mod_installs::LibraryPlanStage::BeforeCommit,
                   "UPDATE mod_library_entries SET name='Another Pack' WHERE id=?1", std::string(kConfigChanged)},
        MovedInput{"game_folder_moved_before_commit", mod_installs::LibraryPlanStage::BeforeCommit,
                   "UPDATE games SET root_path=root_path||'/textures' WHERE ?1 IS NOT NULL", std::string(kConfigChanged)},
        MovedInput{"adapter_changed_before_commit", mod_installs::LibraryPlanStage::BeforeCommit,
                   "UPDATE plugins SET adapter_json=json_set(adapter_json,'$.loadOrder.notes','Changed') "
                   "WHERE ?1 IS NOT NULL",
                   std::string(kConfigChanged)},
        MovedInput{"entry_renamed_after_validation", mod_installs::LibraryPlanStage::BeforeFinalEntryRead,
                   "UPDATE mod_library_entries SET name='Another Pack' WHERE id=?1", "模组库条目已变化，请重新生成计划"}),
    [](const ::testing::TestParamInfo<MovedInput>& info) { return info.param.name; });

// A request that is refused for what it asks, with the archive and the database left untouched by
// the test.
struct Refused {
  std::string name;
  // A callable, so that the mode is built in the test body and not while the parameters are being
  // made.
  std::function<records::LibraryInstallMode()> mode;
  std::string text;
};

class LibraryInstallRefused : public LibraryInstall, public ::testing::WithParamInterface<Refused> {};

TEST_P(LibraryInstallRefused, BeforeAnyRow) {
  const std::string entry = file_in_library(members_, "Rock Pack.zip");
  const std::int64_t before = rows();
  // Game and entry are valid in every case, so the mode alone accounts for the refusal.
  EXPECT_EQ(refusal({std::string(kGame), entry, GetParam().mode()}), GetParam().text);
  EXPECT_EQ(rows(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryInstallRefused,
    ::testing::Values(
        Refused{"undeclared_mod_type",
                [] {
                  // "textures" is a folder inside the archive but not a mod type of the adapter;
                  // only declared type ids count.
                  return records::AdapterInstallMode{"textures", std::nullopt, std::nullopt};
                },
                "适配包未声明该模组类型"},
        Refused{"fomod_selection_outside_a_fomod_type",
                [] {
                  // The same selection is accepted with the "fomod" type in the installer suite
                  // below; here the type "data" makes it invalid.
                  return records::AdapterInstallMode{"data", std::nullopt, records::FomodSelection::Automatic};
                },
                "FOMOD 自动选择必须使用适配包声明的 FOMOD 类型，不接受目录名"},
        Refused{"folder_name_with_a_slash",
                [] {
                  // The slash would turn one folder name into a path of two parts.
                  return records::AdapterInstallMode{"data", std::string("a/b"), std::nullopt};
                },
                "必须使用单个普通文件名"},
        Refused{"no_mappings",
                [] {
                  // The mod type is a declared one, so the empty list is the only thing left to
                  // refuse.
                  return records::ApprovedMappingsMode{std::string("data"), records::LibrarySourceKind::Archive, {}};
                },
                "必须提供至少一条审核过的文件映射"},
        Refused{"single_file_source_not_the_archive_name",
                [] {
                  // The archive is filed as Rock Pack.zip, so a single-file source named other.zip
                  // does not match it.
                  return records::ApprovedMappingsMode{
                      std::nullopt, records::LibrarySourceKind::SingleFile, {{"other.zip", "other.zip"}}};
                },
                "单文件映射来源必须为模组库原始文件名"},
        Refused{"repeated_target",
                [] {
                  // The two sources differ and only the target x.esp repeats, so this exercises
                  // the target half of the rule.
                  return records::ApprovedMappingsMode{std::nullopt,
                                                       records::LibrarySourceKind::Archive,
                                                       {{"Data/mod.esp", "x.esp"}, {"readme.txt", "x.esp"}}};
                },
                "文件映射含重复源或目标"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

// An installer archive from tests/fixtures/fomod/<fixture> in the library, planned with the
// automatic choice under an adapter that declares a "fomod" mod type with a manual rule.
struct FomodCase {
  std::string name;
  std::string fixture;
  // Empty means that the plan must succeed; otherwise it is the whole expected error text.
  std::optional<std::string> refusal;
};

class LibraryInstallFomod : public LibraryInstall, public ::testing::WithParamInterface<FomodCase> {};

TEST_P(LibraryInstallFomod, AutomaticChoicePlansTheInstallersMappingsOrRefuses) {
  // The "fomod" type has to be declared twice, as a mod type and as an archive rule that names it,
  // and stored before planning, since the planner reads the adapter from the plugins row.
  json adapter = test_adapter();
  adapter["modTypes"].push_back(
      {{"id", "fomod"}, {"name", "Installer mod"}, {"root", "game-root"}, {"extensions", json::array()}, {"notes", ""}});
  adapter["archiveRules"].push_back({{"modType", "fomod"},
                                     {"layout", "manual"},
                                     {"sourcePrefix", nullptr},
                                     {"requiredFiles", json::array()},
                                     {"notes", ""}});
  exec("UPDATE plugins SET adapter_json=?1", {adapter.dump()});
  const fs::path cases = fs::path(VLM_FIXTURES_DIR) / "fomod" / GetParam().fixture;
  const fs::path archive = state_->roots.downloads_dir() / (GetParam().fixture + ".zip");
  // Only the "archive" subfolder is packed. The expected choice is read from the case folder
  // itself, so it never becomes part of the mod.
  vlm::testing::pack_tree_with_7zz(cases / "archive", archive);
  const std::string entry = file_archive_in_library(archive);

  auto planned = plan(
      {std::string(kGame), entry, records::AdapterInstallMode{"fomod", std::nullopt, records::FomodSelection::Automatic}});
  if (GetParam().refusal) {
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(planned.error().text(), *GetParam().refusal);
    // An absolute zero works here because this test has planned and installed nothing before.
    EXPECT_EQ(rows(), 0);
    return;
  }
  ASSERT_TRUE(planned) << planned.error().debug();
  // The expected copies come from the fixture's recorded choice and are not repeated in the test.
  vlm::testing::expect_copies_follow_fomod_choice(planned->plan.entries, game_, vlm::testing::expected_fomod_choice(cases));
  // The FOMOD warning is added after all others, hence back().
  EXPECT_EQ(planned->warnings.back(), "已从验证过的 FOMOD 配置生成确定性文件映射，仍需审核");
  apply(planned->plan.id);
  EXPECT_EQ(install_status(planned->install_id), "enabled");
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryInstallFomod,
                         ::testing::Values(FomodCase{"safe_single_choice_is_planned", "select_exactly_one_single",
                                                     std::nullopt},
                                           FomodCase{"choice_for_the_user_is_refused", "select_any_single",
                                                     "FOMOD 需要用户选择；请先审核配置与文件映射"}),
                         [](const ::testing::TestParamInfo<FomodCase>& info) { return info.param.name; });

TEST_F(LibraryInstall, AdapterModeOnAGameWithoutAnAdapterIsRefused) {
  const std::string entry = file_in_library(members_, "Rock Pack.zip");
  // Both adapter columns are cleared after the import. The request is the one that plans
  // successfully in the first test, so the missing adapter alone decides.
  exec("UPDATE games SET adapter_slug=NULL, adapter_version=NULL");
  EXPECT_EQ(refusal(adapter_request(entry)), "此游戏没有适配包；不得指定适配包模组类型");
}

// Ownership goes by target path and not by content: both archives bring Data/mod.esp with
// different bytes, and both would land on mod.esp in the game folder. The refusal names the owning
// mod, the path and the owner's install id.
TEST_F(LibraryInstall, AnotherLiveInstallsFileIsRefused) {
  const std::string first = install({{"Data/mod.esp", "one"}}, "first.zip", "First Mod");
  const std::string entry = file_in_library(members_, "Rock Pack.zip");
  EXPECT_EQ(refusal(adapter_request(entry)), "涉及其他已安装或部分恢复 Mod「First Mod」的文件：" +
                                                 (game_ / "mod.esp").native() + "。请用 inspect_install 核对安装记录 " +
                                                 first + " 的文件归属。");
}

}  // namespace
}  // namespace vlm::app::testing
