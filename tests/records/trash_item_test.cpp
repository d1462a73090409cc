/*
 * Fixes the JSON text of a trash record, both compact and as an indented manifest, and how the
 * reader treats a missing key. The first test goes from record to text and back; the second reads
 * hand-written text.
 */
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "records/trash_item.hpp"

namespace vlm::records {
namespace {

TEST(TrashItem, WritesEveryKeyInItsOrderWithAbsentValuesAsNull) {
  // The fields not set here keep their defaults, and the expected text shows them: null for the
  // two optional ones, an empty reason and three false flags.
  TrashItem item;
  item.id = "trash_0123456789abcdef0123456789abcdef";
  item.original_path = "/games/x/a.txt";
  item.trash_path = "/data/trash/trash_0123456789abcdef0123456789abcdef/payload";
  item.transaction_id = "txn_1";
  item.size = 3;
  item.label = "a.txt";
  item.created_at = "2026-01-01T00:00:00.000Z";
  EXPECT_EQ(
      json::write(item),
      "{\"id\":\"trash_0123456789abcdef0123456789abcdef\",\"original_path\":\"/games/x/a.txt\",\"trash_path\":\"/data/"
      "trash/trash_0123456789abcdef0123456789abcdef/payload\",\"transaction_id\":\"txn_1\",\"size\":3,\"is_dir\":false,"
      "\"game_id\":null,\"label\":\"a.txt\",\"reason\":\"\",\"created_at\":\"2026-01-01T00:00:00.000Z\",\"restored_at\":"
      "null,\"exists\":false,\"restore_requires_rollback\":false}");
  const auto manifest = write_trash_item_manifest(item);
  EXPECT_TRUE(manifest.starts_with("{\n  \"id\": \"trash_")) << manifest;
  EXPECT_EQ(read_trash_item(manifest).value(), item);
}

TEST(TrashItem, ReadsAMissingRollbackBindingAsFalseButRefusesAMissingExists) {
  // Left without its closing brace, so that each case can add one of the last two keys and omit
  // the other.
  constexpr std::string_view kBase =
      "{\"id\":\"trash_1\",\"original_path\":\"/g/a\",\"trash_path\":\"/d/trash/trash_1/payload\","
      "\"transaction_id\":\"\",\"size\":0,\"is_dir\":false,\"game_id\":null,\"label\":\"a\",\"reason\":\"\","
      "\"created_at\":\"2026-01-01T00:00:00.000Z\",\"restored_at\":null";
  auto without_binding = read_trash_item(std::string(kBase) + ",\"exists\":true}");
  ASSERT_TRUE(without_binding) << without_binding.error().display();
  EXPECT_FALSE(without_binding->restore_requires_rollback);
  EXPECT_TRUE(without_binding->exists);

  // The mirror case: a missing `restore_requires_rollback` has a default, but `exists` has none,
  // so its absence must be an error that names the key.
  auto without_exists = read_trash_item(std::string(kBase) + ",\"restore_requires_rollback\":true}");
  ASSERT_FALSE(without_exists);
  EXPECT_NE(without_exists.error().display().find("missing field `exists`"), std::string::npos)
      << without_exists.error().display();
}

}  // namespace
}  // namespace vlm::records
