// The JSON form of a skill deployment record: what reads, what is refused, and how it is written.
#include <gtest/gtest.h>

#include <string>

#include "skills/records/deployment_record.hpp"

namespace vlm::skills {
namespace {

// Serves as the digest of the content and of the trash manifest alike.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Built from kDigest when the program starts. Strings at namespace scope in one source file are
// initialized in the order they are written, so it has to stay below kDigest.
const std::string kContent = R"({"markdown":"m","sha256":")" + kDigest + R"("})";

// Splices its arguments in as raw text. The tail must be empty or start with a comma, the version
// goes in unquoted so that a case can pass a number out of range, and the action is put between
// quotes.
std::string record_with(const std::string& tail, const std::string& version = "1", const std::string& action = "install") {
  return R"({"schemaVersion":)" + version + R"(,"operationId":"skill_0","action":")" + action + R"(","content":)" +
         kContent + tail + "}";
}

TEST(SkillDeploymentRecord, NullPreviousAndNoTrashReadAsNeitherAndWriteBackAsNullAndNothing) {
  auto record = read_skill_deployment_record(record_with(R"(,"previous":null)"));
  ASSERT_TRUE(record) << record.error().debug();
  EXPECT_FALSE(record->previous);
  EXPECT_FALSE(record->trash);
  EXPECT_EQ(record->action, DeploymentAction::Install);
  // The two optional parts are written differently: a missing previous becomes an explicit null,
  // while a missing trash leaves no key at all.
  EXPECT_EQ(write_skill_deployment_record(*record), record_with(R"(,"previous":null)"));
  auto without = read_skill_deployment_record(record_with(""));
  ASSERT_TRUE(without);
  // Leaving the previous key out reads the same as null.
  EXPECT_EQ(*without, *record);
}

TEST(SkillDeploymentRecord, AnUninstallWritesEverySixKeysInOrder) {
  // The schema version is not given here; the record's own default supplies the 1 in the expected
  // text.
  DeploymentRecord record{.operation_id = "skill_1",
                          .action = DeploymentAction::Uninstall,
                          .content = {"m", kDigest},
                          .previous = Previous{"txn_1", {"m", kDigest}},
                          .trash = TrashBinding{"trash_1", kDigest}};
  const std::string text = write_skill_deployment_record(record);
  // Compared as text, so a change in key order or spacing fails here even though the record would
  // still read back equal.
  EXPECT_EQ(text, R"({"schemaVersion":1,"operationId":"skill_1","action":"uninstall","content":)" + kContent +
                      R"(,"previous":{"deploymentId":"txn_1","content":)" + kContent +
                      R"(},"trash":{"id":"trash_1","manifestSha256":")" + kDigest + R"("}})");
  auto read = read_skill_deployment_record(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, record);
}

// Reading checks the form only. A version of 2 fits the field and comes through as it is, which
// leaves the decision about it to a later check.
TEST(SkillDeploymentRecord, AVersionTheChecksRefuseStillReads) {
  auto record = read_skill_deployment_record(record_with("", "2"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->schema_version, 2u);
}

struct RefusedCase {
  std::string name;
  std::string text;
  std::string message_part;
};

class RefusedSkillDeploymentRecord : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedSkillDeploymentRecord, IsAJsonErrorNamingTheFault) {
  auto record = read_skill_deployment_record(GetParam().text);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind(), ErrorKind::Json);
  // Looks for a part of the message, so the words around it may change without breaking the case.
  EXPECT_NE(record.error().display().find(GetParam().message_part), std::string::npos) << record.error().display();
}

// The value 4294967296 is 2^32, one more than an unsigned 32-bit field can hold, so it has to be
// refused rather than wrap to 0. The repeated key adds a second operationId to the one record_with
// writes; a reader that kept the last one would accept it silently. Unknown keys are tried at the
// top level and in each nested object, since each has its own set of keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSkillDeploymentRecord,
    ::testing::Values(
        RefusedCase{"ExtraKey", record_with(R"(,"extra":1)"), "unknown field `extra`"},
        RefusedCase{
            "ExtraKeyInContent",
            R"({"schemaVersion":1,"operationId":"o","action":"install","content":{"markdown":"m","sha256":"s","x":1}})",
            "unknown field `x`"},
        RefusedCase{"ExtraKeyInPrevious",
                    record_with(R"(,"previous":{"deploymentId":"t","content":)" + kContent + R"(,"y":2})"),
                    "unknown field `y`"},
        RefusedCase{"ExtraKeyInTrash", record_with(R"(,"trash":{"id":"t","manifestSha256":"s","z":3})"),
                    "unknown field `z`"},
        RefusedCase{"MissingContent", R"({"schemaVersion":1,"operationId":"o","action":"install"})",
                    "missing field `content`"},
        RefusedCase{"VersionBeyond32Bits", record_with("", "4294967296"), "4294967296"},
        RefusedCase{"NegativeVersion", record_with("", "-1"), "-1"},
        RefusedCase{"ActionInOtherCase", record_with("", "1", "Install"), "unknown variant `Install`"},
        RefusedCase{"RepeatedKey", record_with(R"(,"operationId":"again")"), "operationId"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(PrepareSkillContent, GivesTheTextWithItsDigestOrTheParsersRefusal) {
  auto content = prepare_skill_content("---\nname: my-notes\ndescription: d\n---\nbody\n", "my-notes");
  ASSERT_TRUE(content);
  // A SHA-256 digest is 32 bytes, two hex digits for each.
  EXPECT_EQ(content->sha256.size(), 64u);
  // The document is well formed; it is refused because the name in its header differs from the
  // name asked for.
  EXPECT_FALSE(prepare_skill_content("---\nname: other\ndescription: d\n---\nbody\n", "my-notes"));
}

}  // namespace
}  // namespace vlm::skills
