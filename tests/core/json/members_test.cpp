// Writing a record's members into an object built by hand, and the shared single-member writers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/members.hpp"
#include "test_records.hpp"

namespace vlm::json::testing {
namespace {

TEST(AppendMembers, WritesTheRecordsKeysInItsOrderAfterWhatIsThere) {
  nlohmann::ordered_json object = {{"before", true}};
  append_members(object, Marker{"Data/", EntryKind::Directory, false, {Platform::Windows}});
  EXPECT_EQ(object.dump(), R"({"before":true,"path":"Data/","kind":"directory","required":false,"platforms":["windows"]})");
}

TEST(WriteChunkLength, AddsTheMemberToAnObjectBeingBuilt) {
  nlohmann::ordered_json object = {{"path", "a.bin"}};
  write_chunk_length(object, 65536);
  EXPECT_EQ(object.dump(), R"({"path":"a.bin","chunkLength":65536})");
  nlohmann::ordered_json empty;
  write_chunk_length(empty, 0);
  EXPECT_EQ(empty.dump(), R"({"chunkLength":0})");
}

}  // namespace
}  // namespace vlm::json::testing
