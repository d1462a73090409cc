#include <gtest/gtest.h>

#include "records/file_plan.hpp"

namespace vlm::records {
namespace {

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FilePlan, StoredTextReadsAndWritesBackIdentically) {
  const std::string text =
      "{\"id\":\"txn_1\",\"summary\":\"装模组\",\"entries\":[{\"operation\":{\"op\":\"move\",\"src\":\"/a\",\"dst\":\"/b\"},"
      "\"before\":{\"kind\":\"file\",\"size\":3,\"sha256\":\"" +
      kEmptyDigest +
      "\"},\"source\":null,\"impact\":\"overwrite\"},{\"operation\":{\"op\":\"write_text\",\"dst\":\"/c\",\"content\":"
      "\"x\\n\\\"y\\\"\"},\"before\":null,\"source\":null,\"impact\":\"add\"}],\"total_bytes\":18446744073709551615,"
      "\"created_at\":\"2025-05-01T08:09:10.123Z\",\"requires_review\":true}";
  const auto plan = read_file_plan(text).value();
  ASSERT_EQ(plan.entries.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<MoveOp>(plan.entries[0].operation));
  EXPECT_EQ(std::get<WriteTextOp>(plan.entries[1].operation).content, "x\n\"y\"");
  EXPECT_EQ(write_file_plan(plan), text);
}

TEST(FilePlan, AbsentOptionalsReadAsNoneAndAreWrittenOut) {
  const auto plan = read_file_plan(
                        "{\"id\":\"t\",\"summary\":\"s\",\"entries\":[{\"operation\":{\"op\":\"mkdir\",\"dst\":\"/d\","
                        "\"extra\":1},\"impact\":\"replace\",\"note\":[1,2]}],\"total_bytes\":0,\"created_at\":\"c\","
                        "\"unknown\":{}}\n\n")
                        .value();
  EXPECT_FALSE(plan.requires_review);
  EXPECT_FALSE(plan.entries[0].before);
  EXPECT_EQ(plan.entries[0].impact, "replace");
  EXPECT_EQ(write_file_plan(plan),
            "{\"id\":\"t\",\"summary\":\"s\",\"entries\":[{\"operation\":{\"op\":\"mkdir\",\"dst\":\"/d\"},\"before\":"
            "null,\"source\":null,\"impact\":\"replace\"}],\"total_bytes\":0,\"created_at\":\"c\",\"requires_review\":"
            "false}");
}

TEST(FilePlan, RefusesWhatTheRecordDoesNotAllow) {
  const std::string head = "{\"id\":\"t\",\"summary\":\"s\",\"entries\":[],\"created_at\":\"c\",";
  for (const std::string& bad : {
           head + "\"total_bytes\":0,\"requires_review\":null}",
           head + "\"total_bytes\":-1}",
           head + "\"total_bytes\":1.5}",
           head + "\"total_bytes\":1e3}",
           head + "\"total_bytes\":0} {}",
           head + "\"total_bytes\":0,\"total_bytes\":0}",
           std::string("{\"id\":\"t\",\"summary\":\"s\",\"entries\":[{\"operation\":{\"op\":\"mkdir\",\"dst\":\"/d\"}}],"
                       "\"total_bytes\":0,\"created_at\":\"c\"}"),
           std::string("{\"id\":\"t\",\"summary\":\"s\",\"entries\":[{\"operation\":{\"op\":\"rename\",\"dst\":\"/d\"},"
                       "\"impact\":\"add\"}],\"total_bytes\":0,\"created_at\":\"c\"}"),
       }) {
    auto read = read_file_plan(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().kind(), ErrorKind::Json) << bad;
  }
}

TEST(Fingerprint, EqualOnlyWhenAllThreeFieldsAre) {
  const Fingerprint dir_a{"dir", 0, kEmptyDigest};
  const Fingerprint dir_b{"dir", 0, kEmptyDigest};
  EXPECT_EQ(dir_a, dir_b);
  EXPECT_NE(dir_a, (Fingerprint{"file", 0, kEmptyDigest}));
}

}  // namespace
}  // namespace vlm::records
