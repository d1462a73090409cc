// The enabled adapter of a slug, read from plugins rows of a real manager.db: found, missing,
// switched off, broken and mismatched rows.
#include <gtest/gtest.h>

#include "adapter_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "games/adapters/registry.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::adapters {
namespace {

using nlohmann::json;

// Each test gets its own empty database. The helper locks only for its insert, so the lookup can
// then be handed the database without a lock being held.
class EnabledAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().debug();
    db_.emplace(std::move(*opened));
  }
  // The defaults describe a usable row: switched on, validated, and with version 1.2.0, which has
  // to agree with the sample manifest. A test changes only the part it wants refused.
  void insert(const std::string& slug, const std::string& adapter_json, bool enabled = true, bool validated = true,
              const std::string& version = "1.2.0") {
    auto locked = db_->lock();
    ASSERT_TRUE(
        locked->execute("INSERT INTO plugins(slug,name,game_name,version,source,enabled,validated,install_path,adapter_json,"
                        "created_at,updated_at) VALUES (?1,'n','g',?2,'external',?3,?4,'/p',?5,'t','t')",
                        {slug, version, enabled, validated, adapter_json}));
  }

  vlm::testing::TempDir dir_;
  std::optional<db::ManagerDb> db_;
};

TEST_F(EnabledAdapter, AnEnabledValidatedRowGivesItsManifest) {
  insert("sample-game", testing::sample_adapter_text());
  auto adapter = with_enabled_adapter_registry(*db_, "sample-game");
  ASSERT_TRUE(adapter) << adapter.error().debug();
  EXPECT_EQ(adapter->slug, "sample-game");
  EXPECT_EQ(adapter->game_name, std::optional<std::string>("Sample Game"));
  EXPECT_EQ(adapter->markers.size(), 2u);
}

TEST_F(EnabledAdapter, RefusesWhatIsMissingSwitchedOffBrokenOrMismatched) {
  // Stored under the slug "renamed", so row and manifest disagree about who they are.
  json other = testing::sample_adapter();
  other["slug"] = "other-game";
  json invalid = testing::sample_adapter();
  // Set to the row's slug, so that the empty marker list is what gets refused and not a mismatch
  // of identity.
  invalid["slug"] = "broken";
  invalid["markers"] = json::array();
  // This manifest says sample-game, which does not match the row either. That the answer is still
  // "denied" shows that the switch and the validation are looked at before the identity.
  insert("switched-off", testing::sample_adapter_text(), false, true);
  insert("unvalidated", testing::sample_adapter_text(), true, false);
  insert("broken", invalid.dump());
  insert("renamed", other.dump());
  // The slug agrees this time and only the version differs, 1.3.0 in the row against the
  // manifest's own; the error is the same as for a wrong slug.
  insert("sample-game", testing::sample_adapter_text(), true, true, "1.3.0");
  insert("not-json", "{");

  // "absent" and "Bad Slug" both have no row, yet only the first is reported as not found: a
  // malformed slug is refused for its form. Errors are compared whole, so kind and text must both
  // match.
  const std::vector<std::pair<std::string, AppError>> cases = {
      {"absent", AppError::not_found("适配包: absent")},
      {"Bad Slug", AppError::invalid("无效或保留的适配包 slug: Bad Slug")},
      {"switched-off", AppError::denied("适配包未启用或未验证: switched-off")},
      {"unvalidated", AppError::denied("适配包未启用或未验证: unvalidated")},
      {"broken", AppError::invalid("适配包缺少标记、安装根、模组类型或归档规则")},
      {"renamed", AppError::invalid("数据库适配包身份与声明不一致")},
      {"sample-game", AppError::invalid("数据库适配包身份与声明不一致")},
  };
  for (const auto& [slug, error] : cases) {
    auto adapter = with_enabled_adapter_registry(*db_, slug);
    ASSERT_FALSE(adapter) << slug;
    EXPECT_EQ(adapter.error(), error) << slug;
  }
  // Kept out of the table because only the kind is fixed here, not the wording of the JSON error.
  auto unreadable = with_enabled_adapter_registry(*db_, "not-json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::Json);
}

}  // namespace
}  // namespace vlm::adapters
