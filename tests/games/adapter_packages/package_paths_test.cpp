// Package paths, package folders and slug ownership over a real data root and manager.db.
#include "games/adapter_packages/package_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/temp_dir.hpp"
#include "storage/schema/open.hpp"

namespace vlm::adapter_packages {
namespace {

using vlm::testing::read_file;
using vlm::testing::write_file;

// Checks the rules that guard package folders: which paths resolve inside the data root, what a
// folder may hold, how its texts are read, and which slugs may be taken over. Each test gets its
// own data root and database from PackagePaths, builds folders or rows in them, and calls the
// function under test directly, without plans or transactions. Refusals are compared by kind and
// exact text through expect_error, with as_status adapting results that carry a path.
const fs::path kDemo = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";

class PackagePaths : public ::testing::Test {
 protected:
  // The roots come first because the database file lies inside the data root. A failed ASSERT here
  // keeps the test body from running, so tests can dereference db_ without checking it.
  void SetUp() override {
    auto roots = storage_location::manager_root_paths(dir_.path() / "data");
    ASSERT_TRUE(roots) << roots.error().debug();
    roots_ = *roots;
    auto opened = schema::open_manager_db(roots_.data_root / "manager.db");
    ASSERT_TRUE(opened) << opened.error().debug();
    db_.emplace(std::move(*opened));
  }
  // The slug only chooses the folder; the two files are those of demo-game whatever name is
  // passed.
  fs::path demo_package(const std::string& slug = "demo-game") {
    const fs::path folder = installed_package_dir(roots_, slug);
    write_file(folder / "adapter.json", read_file(kDemo / "adapter.json"));
    write_file(folder / "SKILL.md", read_file(kDemo / "SKILL.md"));
    return folder;
  }
  void expect_error(const Status& outcome, ErrorKind kind, const std::string& text) {
    // ASSERT leaves this helper before error() is read on a success, but the calling test goes on.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), kind);
    EXPECT_EQ(outcome.error().text(), text);
  }

  // Members are destroyed in reverse order, so keeping the directory first means the database is
  // closed before the directory object goes.
  vlm::testing::TempDir dir_;
  storage_location::ManagedRoots roots_;
  std::optional<db::ManagerDb> db_;
};

// Drops the path and keeps the error, so that one helper can check both kinds of result.
Status as_status(const Result<fs::path>& resolved) {
  if (!resolved) return fail(resolved.error());
  return {};
}

TEST_F(PackagePaths, ANewDraftFolderTwoLevelsDownResolves) {
  // The test creates none of these folders, so resolving must accept a path whose last parts do
  // not exist yet.
  const fs::path draft = roots_.staging_dir() / "plugin-drafts" / "draft_0123" / "demo-game";
  auto resolved = resolve_package_path(roots_, draft);
  ASSERT_TRUE(resolved) << resolved.error().debug();
  EXPECT_EQ(*resolved, draft);
}

TEST_F(PackagePaths, RefusesPathsOutsideTheDataRootOrClimbingOut) {
  // The three are a sibling of the data root, a path with a parent step, and a relative path. The
  // second would normalise to plugins/games, inside the root, and is refused all the same.
  for (const fs::path& path :
       {dir_.path() / "elsewhere", roots_.plugins_dir() / ".." / "plugins" / "games", fs::path("plugins/games/demo-game")}) {
    auto resolved = resolve_package_path(roots_, path);
    ASSERT_FALSE(resolved) << path;
    EXPECT_EQ(resolved.error().kind(), ErrorKind::PathEscape) << path;
  }
}

TEST_F(PackagePaths, ALinkedPackageFolderIsRefusedAsALink) {
  const fs::path real = demo_package("real-game");
  fs::create_directories(roots_.plugins_dir() / "games");
  const fs::path linked = installed_package_dir(roots_, "demo-game");
  // The link leads to a complete package within the same data root, so only its being a link can
  // cause the refusal.
  fs::create_directory_symlink(real, linked);
  // The error names the linked folder and not the adapter.json asked for, because every component
  // on the way is subject to the rule.
  expect_error(as_status(resolve_package_path(roots_, linked / "adapter.json")), ErrorKind::Denied,
               "拒绝包路径符号链接: " + linked.string());
  expect_error(check_package_directory(roots_, linked), ErrorKind::Denied, "拒绝包路径符号链接: " + linked.string());
}

TEST_F(PackagePaths, ANameSpeltInAnotherCaseIsRedirected) {
  const fs::path folder = roots_.staging_dir() / "casefold";
  fs::create_directories(folder);
  // The flag that makes a folder ignore case can only be set while the folder is empty, so Demo is
  // created afterwards. Where the command fails, the test is skipped.
  const std::string command = "chattr +F '" + folder.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no case-folding folder can be made here";
  fs::create_directory(folder / "Demo");
  // Confirms that the folder really ignores case; otherwise the refusal below could come from a
  // missing name.
  ASSERT_TRUE(fs::exists(folder / "demo"));
  expect_error(as_status(resolve_package_path(roots_, folder / "demo")), ErrorKind::Denied, "包路径已被重定向");
  EXPECT_TRUE(resolve_package_path(roots_, folder / "Demo"));
}

// The files to put in a folder and the refusal they must lead to.
struct FolderCase {
  std::string name;
  std::vector<std::string> files;
  ErrorKind kind;
  std::string message;
};

class PackageFolder : public PackagePaths, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(PackageFolder, HoldsExactlyTheTwoFiles) {
  const fs::path folder = installed_package_dir(roots_, "demo-game");
  // The content is not valid JSON, so these refusals depend on the file names alone.
  for (const auto& file : GetParam().files) write_file(folder / file, "x");
  expect_error(check_package_directory(roots_, folder), GetParam().kind, GetParam().message);
}

// A foreign name is Denied, while a permitted name without its partner is Invalid. The capitalised
// case has the right number of files and still fails, so names are compared with their case.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageFolder,
    ::testing::Values(FolderCase{"AThirdFile",
                                 {"adapter.json", "SKILL.md", "README.md"},
                                 ErrorKind::Denied,
                                 "声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件"},
                      FolderCase{"AdapterAlone", {"adapter.json"}, ErrorKind::Invalid, "声明包必须恰好包含两个文件"},
                      FolderCase{"CapitalisedAdapter",
                                 {"Adapter.json", "SKILL.md"},
                                 ErrorKind::Denied,
                                 "声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PackagePaths, AFileIsNoPackageFolder) {
  // A plain file takes the place of the folder itself, which is a different refusal from a folder
  // with the wrong contents.
  write_file(installed_package_dir(roots_, "demo-game"), "x");
  expect_error(check_package_directory(roots_, installed_package_dir(roots_, "demo-game")), ErrorKind::Invalid,
               "包路径不是普通目录");
}

TEST_F(PackagePaths, ReadsBothTextsWithTheirDigestsWithinLimits) {
  const fs::path folder = demo_package();
  const std::string adapter = read_file(kDemo / "adapter.json");
  // The limit is inclusive: a text of exactly adapter.size() bytes is read, and with a limit one
  // byte lower the same file is refused below.
  auto content = read_package_contents(roots_, folder, adapter.size(), std::nullopt);
  ASSERT_TRUE(content) << content.error().debug();
  EXPECT_EQ(*content, records::package_content(adapter, read_file(kDemo / "SKILL.md")));
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(content->hashes.adapter_sha256.size(), 64u);

  auto over = read_package_contents(roots_, folder, adapter.size() - 1, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "文本文件超过读取上限");
}

TEST_F(PackagePaths, SlugOwnership) {
  expect_error(check_slug_ownership(*db_, "system-web-search"), ErrorKind::Denied, "系统 Skill slug 已保留，请使用新 slug");
  {
    // The inner block gives the lock back before the checks below use the same database.
    auto locked = db_->lock();
    ASSERT_TRUE(
        locked->execute("INSERT INTO skills(name,description,location,source,created_at) VALUES "
                        "('skill-only','d','/l','external','t'),('user-skill','d','/l','standalone','t')"));
    ASSERT_TRUE(locked->execute(
        "INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,created_at,updated_at) "
        "VALUES ('old-builtin','n','g','1.0.0','builtin','/p','{}','t','t')"));
  }
  // A skill of source external does not block its slug, whereas a standalone skill or a builtin
  // plug-in does.
  EXPECT_TRUE(check_slug_ownership(*db_, "skill-only"));
  EXPECT_TRUE(check_slug_ownership(*db_, "brand-new"));
  expect_error(check_slug_ownership(*db_, "user-skill"), ErrorKind::Conflict, "保留已有 skills 来源，不接管: user-skill");
  expect_error(check_slug_ownership(*db_, "old-builtin"), ErrorKind::Conflict, "保留已有 plugins 来源，不接管: old-builtin");

  // The lookup does not judge ownership: it returns the row whose slug was just refused.
  auto found = find_plugin_by_slug(*db_, "old-builtin");
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(found->source, "builtin");
  auto absent = find_plugin_by_slug(*db_, "absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(absent.error().text(), "适配包: absent");
}

}  // namespace
}  // namespace vlm::adapter_packages
