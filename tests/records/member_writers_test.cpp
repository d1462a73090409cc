// The member writers that other modules call to put a record's members into an object they build
// by hand: the keys, their order and the absent-value rules come from the record itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/member_writers.hpp"

namespace vlm::records {
namespace {

TEST(WriteOriginGameFields, WritesTheFourHintsInOrderAfterWhatIsThere) {
  nlohmann::ordered_json object = {{"url", "https://example.test/a.zip"}};
  write_origin_game_fields(object, NativeDownloadIntent{"Skyrim", "g-1", std::nullopt, "Ann"});
  EXPECT_EQ(object.dump(), R"({"url":"https://example.test/a.zip","game_name":"Skyrim","game_id":"g-1","project_page":null,)"
                           R"("author_hint":"Ann"})");
}

TEST(WriteResultPageFields, StartsAnObjectWhenGivenNull) {
  nlohmann::ordered_json object;
  write_result_page_fields(object, BingPosition{31, 4});
  EXPECT_EQ(object.dump(), R"({"first":31,"row_offset":4})");
}

TEST(WritePublicationSourceFields, LeavesTheVersionFloorOutOnlyWhenAbsent) {
  PublicationSnapshot snapshot{{"aa", "bb"}, "marrowick", std::nullopt, std::nullopt};
  nlohmann::ordered_json without;
  write_publication_source_fields(without, snapshot);
  EXPECT_EQ(without.dump(), R"({"sourceSha256":["aa","bb"],"credentialBinding":"marrowick","remoteReleaseId":null})");

  snapshot.remote_release_id = 12;
  snapshot.historical_version_floor = "1.2.0";
  nlohmann::ordered_json with;
  write_publication_source_fields(with, snapshot);
  EXPECT_EQ(with.dump(), R"({"sourceSha256":["aa","bb"],"credentialBinding":"marrowick","remoteReleaseId":12,)"
                         R"("historicalVersionFloor":"1.2.0"})");
}

TEST(WriteMembers, ReplacesAMemberAlreadyThereWhereItStands) {
  nlohmann::ordered_json object = {{"first", 0}, {"query", "q"}};
  write_result_page_fields(object, BingPosition{11, 0});
  EXPECT_EQ(object.dump(), R"({"first":11,"query":"q","row_offset":0})");
}

}  // namespace
}  // namespace vlm::records
