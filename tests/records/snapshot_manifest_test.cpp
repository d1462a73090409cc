/*
 * Checks a snapshot manifest in both directions: a record built in memory is written as text and
 * read back equal, and hand-written JSON shows what the reader accepts and refuses.
 */
#include <gtest/gtest.h>

#include "records/snapshot_manifest.hpp"

namespace vlm::records {
namespace {

TEST(SnapshotManifest, WritesPrettyInDeclarationOrderWithFilesOrderedByComponents) {
  SnapshotManifest m;
  m.id = "s1";
  m.game_id = "g";
  m.label = "标签";
  m.root_path = "/games/x";
  m.path = "/data/backups/snapshots/s1";
  m.file_count = 2;
  m.total_size = 3;
  m.created_at = "c";
  m.transaction_id = "txn_1";
  // These paths separate the two possible orders. Byte by byte, `.` (0x2E) sorts before `/`
  // (0x2F), so `a.b` would come first; by components, `a` is shorter than `a.b`, so `a/b` does.
  m.files["a.b"] = Fingerprint{"file", 1, "d1"};
  m.files["a/b"] = Fingerprint{"file", 2, "d2"};
  const auto text = write_snapshot_manifest(m);
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"s1\",\n  \"game_id\"")) << text;
  EXPECT_LT(text.find("\"a/b\""), text.find("\"a.b\""));
  EXPECT_LT(text.find("\"transaction_id\""), text.find("\"files\""));
  EXPECT_EQ(read_snapshot_manifest(text).value(), m);
}

TEST(SnapshotManifest, RequiresEveryKeySkipsUnknownOnesAndKeepsTheLastOfARepeatedPath) {
  EXPECT_FALSE(read_snapshot_manifest("{\"id\":\"s\"}"));
  // Stops right after `"files":`, so each case below appends its own map and the closing brace.
  const std::string head =
      "{\"id\":\"s\",\"game_id\":\"g\",\"label\":\"l\",\"root_path\":\"r\",\"path\":\"p\",\"file_count\":0,"
      "\"total_size\":0,\"created_at\":\"c\",\"transaction_id\":\"t\",\"x\":1,\"files\":";
  auto read = read_snapshot_manifest(head +
                                     "{\"a\":{\"kind\":\"file\",\"size\":1,\"sha256\":\"x\"},"
                                     "\"a\":{\"kind\":\"dir\",\"size\":0,\"sha256\":\"y\"}}}");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->files.at("a").kind, "dir");
  EXPECT_FALSE(read_snapshot_manifest(head + "{\"a\":{\"kind\":\"file\",\"size\":-1,\"sha256\":\"x\"}}}"));
  EXPECT_FALSE(read_snapshot_manifest(head + "[]}"));
  // Text after a complete document is refused too.
  EXPECT_FALSE(read_snapshot_manifest(head + "{}} {}"));
}

}  // namespace
}  // namespace vlm::records
