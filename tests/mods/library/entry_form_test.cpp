// The library entry as the model is shown it: all seventeen members, absent values as null, in
// ascending key order, and nothing of the entry beyond them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mods/library/entry_form.hpp"

namespace vlm::mod_library {
namespace {

// Pins the JSON form of a library entry as serialize_download_record writes it. One entry with
// every field filled is the base: the first test compares its complete text, the second clears the
// optional fields and checks that the members stay. Because the base also fills game_name_key and
// sha512, any leak of these two into the form would show. Its initialisers must keep the order in
// which LibraryEntry declares its fields.
LibraryEntry bound_entry() {
  return LibraryEntry{.id = "better-ui-5-2",
                      .game_name = "ExampleGame",
                      .game_id = "g1",
                      .name = "Better UI",
                      .filename = "BetterUi_5_2.7z",
                      .archive_relative_path = "ExampleGame/BetterUi_5_2.7z",
                      .payload_relative_path = "ExampleGame/.payload/better-ui-5-2",
                      .size = 4096,
                      .sha256 = std::string(64, 'a'),
                      .source_id = "nexus",
                      .project_id = "3863",
                      .version_id = "1000172397",
                      .version = "5.2",
                      .created_at = "2026-01-02T03:04:05Z",
                      .integrity_verified = true,
                      .project_page = "https://example.org/mods/3863",
                      .author_hint = "mod-author",
                      .game_name_key = "examplegame",
                      .sha512 = std::string(128, 'b')};
}

TEST(LibraryEntryForm, WritesTheSeventeenMembersInAscendingKeyOrder) {
  const nlohmann::json form = serialize_download_record(bound_entry());
  // Comparing the dumped text checks names, values and order at once. Several names differ from
  // the fields: id becomes artifactId. "version" precedes "versionId" because a prefix sorts
  // first.
  EXPECT_EQ(form.dump(),
            R"({"archiveRelativePath":"ExampleGame/BetterUi_5_2.7z","artifactId":"better-ui-5-2","authorHint":"mod-author",)"
            R"("createdAt":"2026-01-02T03:04:05Z","filename":"BetterUi_5_2.7z","gameId":"g1","gameName":"ExampleGame",)"
            R"("integrityVerified":true,"name":"Better UI","payloadRelativePath":"ExampleGame/.payload/better-ui-5-2",)"
            R"("projectId":"3863","projectPage":"https://example.org/mods/3863","sha256":")" +
                std::string(64, 'a') + R"(","size":4096,"sourceId":"nexus","version":"5.2","versionId":"1000172397"})");
}

TEST(LibraryEntryForm, AnUnboundEntryWithoutSourceDetailsKeepsEveryMemberAsNull) {
  LibraryEntry entry = bound_entry();
  entry.game_id.reset();
  entry.project_id.reset();
  entry.version_id.reset();
  entry.project_page.reset();
  entry.author_hint.reset();
  entry.integrity_verified = false;
  const nlohmann::json form = serialize_download_record(entry);
  // The count must stay at 17 with five fields cleared: five nulls and twelve values.
  ASSERT_EQ(form.size(), 17u);
  for (const auto* key : {"gameId", "projectId", "versionId", "projectPage", "authorHint"}) {
    // Must come before the lookup below: form is const, and operator[] on a const nlohmann object
    // requires the key to exist.
    ASSERT_TRUE(form.contains(key)) << key;
    EXPECT_TRUE(form[key].is_null()) << key;
  }
  // A false flag is written as false, not as null or left out.
  EXPECT_EQ(form["integrityVerified"], false);
  // Both fields are set in the entry, so their absence shows that they are withheld and not just
  // empty.
  EXPECT_FALSE(form.contains("sha512"));
  EXPECT_FALSE(form.contains("gameNameKey"));
}

}  // namespace
}  // namespace vlm::mod_library
