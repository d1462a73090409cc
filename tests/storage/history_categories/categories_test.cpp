/*
 * Checks how a conversation gets its category: from the wording of a request, from the prefix of a
 * title, and from both when stored conversations without one are filled in. Two parameterised
 * suites feed pairs of text and expected category to the two text functions, with an empty
 * optional meaning that no category applies. The last test runs the backfill on a real manager
 * database and reads the column back. The stored words are checked separately because they link
 * the enum to the rows.
 */
#include <gtest/gtest.h>

#include "storage/history_categories/categories.hpp"
#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/category_backfill.hpp"
#include "storage/schema/open.hpp"

namespace vlm::history_categories {
namespace {

using Category = std::optional<ConversationCategory>;
constexpr Category kNone = std::nullopt;
constexpr Category kInstall = ConversationCategory::Install;
constexpr Category kUninstall = ConversationCategory::Uninstall;
constexpr Category kRemove = ConversationCategory::Remove;
constexpr Category kAdapter = ConversationCategory::Adapter;

// One text and the category it should give, shared by the message and title suites.
struct TextCase {
  std::string text;
  Category expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. It cuts at 80 bytes, which keeps the case with 3000 spaces readable in a failure
// report.
void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.text.substr(0, 80) << '"'; }

// Builds the long fillers for the length cases. A count of 0 gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

class MessageCategory : public ::testing::TestWithParam<TextCase> {};

TEST_P(MessageCategory, IsDerivedFromTheFirstSentence) {
  EXPECT_EQ(category_from_message(GetParam().text), GetParam().expected);
}

// Pairs that differ in one detail mark the rules. Without the word mod or 模组 the request for SkyUI
// gives nothing, and when a text asks both to uninstall and to delete, Remove wins. The 3000
// spaces push the question mark past character 2048, so the text still counts as a request.
// Between verb and object, 60 filler letters are accepted and 61 are not. Tests are named by index
// because the texts hold characters that are not valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    Requests, MessageCategory,
    ::testing::Values(
        TextCase{"请帮我安装 SkyUI mod", kInstall}, TextCase{"请帮我安装 SkyUI", kNone}, TextCase{"安装这个模组", kInstall},
        TextCase{"卸载并删除 X 模组", kRemove}, TextCase{"卸载 X 模组", kUninstall},
        TextCase{"Uninstall the mod", kUninstall}, TextCase{"Delete old mods", kRemove},
        TextCase{"Please install SkyUI mod", kInstall}, TextCase{"REINSTALL the mod", kInstall},
        TextCase{"重装 mod", kInstall}, TextCase{"移除这个模组", kRemove}, TextCase{"从截图中安装这些模组", kInstall},
        TextCase{"下载并安装 SkyUI mod，然后启动游戏", kInstall},
        // questions, refusals and other objects ask for nothing
        TextCase{"怎么安装模组", kNone}, TextCase{"安装模组？", kNone}, TextCase{"安装 mod 吗", kNone},
        TextCase{"don't install mods", kNone}, TextCase{"安装后模组不能用", kNone}, TextCase{"安装模组的日志", kNone},
        TextCase{"安装我的模组", kNone}, TextCase{"删除旧的 mod", kNone}, TextCase{"卸载的模组", kNone},
        TextCase{"删除模组文件夹", kNone}, TextCase{"install model files", kNone},
        // adapter packages
        TextCase{"创建一个适配包", kAdapter}, TextCase{"为 X 游戏创建适配包，然后发布", kAdapter},
        TextCase{"把「X」适配到管理器", kAdapter}, TextCase{"请修改「Skyrim」适配包（加上存档目录）", kAdapter},
        TextCase{"为「X」创建适配包", kAdapter},
        // the request sent from a game's details page
        TextCase{"我已在游戏详情中明确选择：卸载并保留在管理中", kUninstall},
        TextCase{"我已在游戏详情中明确选择：卸载并从管理列表删除", kRemove},
        TextCase{"我已在游戏详情中明确选择：为此游戏安装这一项 Mod", kInstall},
        TextCase{"我已在游戏详情中明确选择：查看详情", kNone},
        // only the first sentence of the first 2048 characters counts
        TextCase{"你好\n安装 X mod", kNone}, TextCase{"你好。请安装 SkyUI mod", kNone},
        TextCase{"  安装 SkyUI mod。然后呢？", kInstall}, TextCase{"安装 SkyUI mod" + repeat(" ", 3000) + "？", kInstall},
        TextCase{"安装 " + repeat("x", 60) + " mod", kInstall}, TextCase{"安装 " + repeat("x", 61) + " mod", kNone}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class TitleCategory : public ::testing::TestWithParam<TextCase> {};

TEST_P(TitleCategory, IsTheOneOfItsPrefix) { EXPECT_EQ(category_from_title_prefix(GetParam().text), GetParam().expected); }

// A prefix counts when the title ends there or a colon follows, either full-width or ASCII. So "安装
// Mod" matches and "安装 Modpack" does not. Letter case matters, as "安装 mod：X" shows, while blanks
// around the title are ignored.
INSTANTIATE_TEST_SUITE_P(Titles, TitleCategory,
                         ::testing::Values(TextCase{"安装 Mod：SkyUI", kInstall}, TextCase{"安装 Mod", kInstall},
                                           TextCase{"重新安装 Mod:SkyUI", kInstall}, TextCase{"卸载 Mod", kUninstall},
                                           TextCase{"删除 Mod：A", kRemove}, TextCase{" 更新适配包 ", kAdapter},
                                           TextCase{"创建适配包：Skyrim", kAdapter}, TextCase{"安装 Modpack", kNone},
                                           TextCase{"安装 mod：X", kNone}, TextCase{"新对话", kNone}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// These words are what the category column holds, so changing one would no longer match rows
// already written.
TEST(CategoryText, IsTheStoredText) {
  EXPECT_EQ(category_text(ConversationCategory::Install), "install");
  EXPECT_EQ(category_text(ConversationCategory::Uninstall), "uninstall");
  EXPECT_EQ(category_text(ConversationCategory::Remove), "remove");
  EXPECT_EQ(category_text(ConversationCategory::Adapter), "adapter");
}

TEST(CategorizeHistoryText, FillsOnlyConversationsWithoutACategory) {
  vlm::testing::TempDir tmp;
  auto db = schema::open_manager_db(tmp / "manager.db").value();
  // conn refers to the connection held by this guard, so the guard has to live until the last
  // query.
  auto guard = db.lock();
  auto& conn = guard.conn();
  // The messages all have the same created_at, so time cannot decide which user message of c is
  // first. m2 comes before m3 by id and by insertion.
  ASSERT_TRUE(
      conn.execute_batch("INSERT INTO conversations(id, title, category, created_at, updated_at) VALUES"
                         " ('a','新对话',NULL,'t','t'), ('b','更新适配包',NULL,'t','t'), ('c','新对话',NULL,'t','t'),"
                         " ('d','新对话','adapter','t','t'), ('e','卸载 Mod',NULL,'t','t');"
                         "INSERT INTO messages(id, conversation_id, role, content, created_at) VALUES"
                         " ('m1','c','assistant','安装 SkyUI mod','t'), ('m2','c','user','卸载 SkyUI mod','t'),"
                         " ('m3','c','user','删除 SkyUI mod','t'), ('m4','d','user','安装 SkyUI mod','t'),"
                         " ('m5','e','user','你好','t');"));
  ASSERT_TRUE(schema::categorize_history_text(conn));
  // Joining text with NULL gives NULL in SQL, so coalesce writes a missing category as "-" and the
  // row still shows its id.
  auto rows = conn.query_all("SELECT id || ':' || coalesce(category, '-') FROM conversations ORDER BY id", {},
                             [](const db::Row& row) { return row.get<std::string>(0); });
  // a: nothing to go by; b: its title; c: its first user message, not the assistant's or a later one;
  // d: an existing category stays; e: the message says nothing, the title does.
  EXPECT_EQ(*rows, (std::vector<std::string>{"a:-", "b:adapter", "c:uninstall", "d:adapter", "e:uninstall"}));
}

}  // namespace
}  // namespace vlm::history_categories
