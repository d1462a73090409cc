#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "records/trash_item.hpp"

namespace vlm::records {
namespace {

TEST(TrashItem, WritesEveryKeyInItsOrderWithAbsentValuesAsNull) {
  TrashItem item;
  item.id = "trash_0123456789abcdef0123456789abcdef";
  item.original_path = "/games/x/a.txt";
  item.trash_path = "/data/trash/trash_0123456789abcdef0123456789abcdef/payload";
  item.transaction_id = "txn_1";
  item.size = 3;
  item.label = "a.txt";
  item.created_at = "2026-01-01T00:00:00.000Z";
  EXPECT_EQ(json::write(item),
            "{\"id\":\"trash_0123456789abcdef0123456789abcdef\",\"original_path\":\"/games/x/a.txt\",\"trash_path\":\"/data/"
            "trash/trash_0123456789abcdef0123456789abcdef/payload\",\"transaction_id\":\"txn_1\",\"size\":3,\"is_dir\":false,"
            "\"game_id\":null,\"label\":\"a.txt\",\"reason\":\"\",\"created_at\":\"2026-01-01T00:00:00.000Z\",\"restored_at\":"
            "null,\"exists\":false,\"restore_requires_rollback\":false}");
  const auto manifest = write_trash_item_manifest(item);
  EXPECT_TRUE(manifest.starts_with("{\n  \"id\": \"trash_")) << manifest;
  EXPECT_EQ(read_trash_item(manifest).value(), item);
}

}  // namespace
}  // namespace vlm::records
