#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/pending_move.hpp"

namespace vlm::records {
namespace {

const std::string kObject16 = "[1,2,3,4,5,6,7,8,0,0,0,0,0,0,0,0]";

platform::FileIdentity identity(std::uint64_t dev, std::uint64_t ino) {
  return platform::FileIdentity::from_device_inode(dev, ino);
}

TEST(Migration, WritesCompactJsonInDeclarationOrderAndReadsItBack) {
  Migration requested{"/data/Velmora", identity(7, 42), std::nullopt};
  const auto text = write_migration(requested).value();
  EXPECT_EQ(text,
            "{\"target\":\"/data/Velmora\",\"parent_identity\":{\"volume\":7,\"object\":[42,0,0,0,0,0,0,0,0,0,0,0,0,"
            "0,0,0],\"birth\":null},\"ready\":null}");
  EXPECT_EQ(read_migration(text).value(), requested);

  Migration copied = requested;
  copied.ready = ReadyCopy{"/data/.vlm-storage-Ab12Cd", identity(7, 99)};
  EXPECT_EQ(read_migration(write_migration(copied).value()).value(), copied);
}

TEST(Migration, ReadsArrayFormsMissingReadyAndSkipsUnknownKeys) {
  const auto m = read_migration("[\"/t/Velmora\",[3," + kObject16 + ",null],null]\n \t").value();
  EXPECT_EQ(m.target, "/t/Velmora");
  EXPECT_EQ(m.parent_identity.volume, 3u);
  EXPECT_FALSE(m.ready);
  const auto without_ready = read_migration("{\"extra\":{\"x\":[1]},\"parent_identity\":{\"object\":" + kObject16 +
                                            ",\"volume\":3,\"more\":1},\"target\":\"/t/Velmora\"}")
                                 .value();
  EXPECT_EQ(without_ready, m);
  // Unknown keys are not written back.
  EXPECT_EQ(write_migration(without_ready).value().find("extra"), std::string::npos);
}

TEST(Migration, RefusesMalformedRecordsWithJsonErrors) {
  const std::string id = "{\"volume\":1,\"object\":" + kObject16 + "}";
  for (const std::string& bad : {
           std::string("{\"parent_identity\":") + id + "}",                         // no target
           "{\"target\":\"/t\",\"parent_identity\":" + id + "} x",                  // trailing characters
           "{\"target\":\"/t\",\"target\":\"/u\",\"parent_identity\":" + id + "}",  // key twice
           "[\"/t\"," + id + "]",                                                   // array too short
           "[\"/t\"," + id + ",null,1]",                                            // array too long
           "{\"target\":\"/t\",\"parent_identity\":{\"volume\":-1,\"object\":" + kObject16 + "}}",
       }) {
    auto read = read_migration(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().kind(), ErrorKind::Json) << bad;
  }
}

TEST(FileIdentityJson, EnforcesLengthsAndRanges) {
  EXPECT_TRUE(read_file_identity("{\"volume\":1,\"object\":" + kObject16 + ",\"birth\":[-5,4294967295]}"));
  for (const char* object : {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]",
                             "[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"}) {
    auto read = read_file_identity("{\"volume\":1,\"object\":" + std::string(object) + "}");
    ASSERT_FALSE(read) << object;
    EXPECT_EQ(read.error().kind(), ErrorKind::Json);
  }
  for (const char* birth : {"[1,-1]", "[1,4294967296]", "[1]", "[1,2,3]"}) {
    EXPECT_FALSE(read_file_identity("{\"volume\":1,\"object\":" + kObject16 + ",\"birth\":" + birth + "}")) << birth;
  }
}

TEST(FileIdentityJson, StoredBirthNeverEqualsAnIdentityFromDisk) {
  const auto on_disk = identity(1, 0x0807060504030201);
  const auto stored = read_file_identity("{\"volume\":1,\"object\":" + kObject16 + ",\"birth\":[0,0]}").value();
  EXPECT_NE(stored, on_disk);
  auto same = stored;
  same.birth.reset();
  EXPECT_EQ(same, on_disk);
  EXPECT_EQ(file_identity_from_value(file_identity_to_value(stored)).value(), stored);
  EXPECT_EQ(file_identity_to_value(on_disk).at("birth"), nullptr);
}

TEST(Migration, PathThatIsNotUtf8CannotBeWritten) {
  auto written = write_migration(Migration{"/t/\xff/Velmora", identity(1, 1), std::nullopt});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Json);
}

}  // namespace
}  // namespace vlm::records
