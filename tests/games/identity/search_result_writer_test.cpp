// The candidate writer that hand-built objects use for a web search candidate's members.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "games/identity/search_result_writer.hpp"

namespace vlm::game_identity {
namespace {

TEST(WriteSearchResultFields, WritesNameTitleUrlAndSnippetInOrder) {
  nlohmann::ordered_json object = {{"rank", 1}};
  write_search_result_fields(object, GameIdentityCandidate{"Quest", "Quest — Wiki", "https://wiki.test/q", "a \"game\""});
  EXPECT_EQ(object.dump(),
            R"({"rank":1,"name":"Quest","title":"Quest — Wiki","url":"https://wiki.test/q","snippet":"a \"game\""})");
}

}  // namespace
}  // namespace vlm::game_identity
