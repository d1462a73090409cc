// Rows of plugin_publications for the publication tests: the program creates none itself, so the
// tests seed them from a preview built by build_plugin_publication over the demo package, with
// the state, phase, step, ids and consent each test needs, and read them back as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "games/plugin_publish/preview.hpp"
#include "games/plugin_publish/publish_fixture.hpp"
#include "storage/db/connection.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::plugin_publish::testing {

// Seeds and reads back publication rows for tests that need a publication in a given state.
// demo_preview() builds a real preview, a PublicationRow wraps it with state and ids, and
// insert_publication() stores it; stored_state() and event_count() then show what the code under
// test left behind. The database helpers take a connection, so the caller holds the database lock
// around them. upload_status() stands apart and builds a remote reply that fits a preview.
inline const records::PublicationSource kInstalledSource = records::InstalledSource{
    "demo-game", "draft", "txn_00000000-0000-0000-0000-000000000001"};

// "publish_" and 32 hexadecimal digits made from `n`.
inline std::string publication_id(int n) { return fmt::format("publish_{:032x}", n); }

// The demo package's preview with its own title, so that every row has its own digest.
inline records::PublicationPreview demo_preview(const std::string& title,
                                                const records::PublicationSource& source = kInstalledSource) {
  const PackageListing listing{
      .title = title, .summary = "Installs pak mods", .description = "A demo adapter", .tags = {"pak"}, .game_ids = {7}};
  // The preview comes from the real builder, so its digest, archive name and size agree with one
  // another; a failed build is reported under the given label.
  return vlm::testing::checked_value(build_plugin_publication(source, "demo-game", demo_files(), listing), "the publication")
      .preview;
}

// The defaults describe an approved publication at rest before its first step. State, phase and
// step are plain text, exactly as the columns hold them, and an empty optional is stored as NULL.
struct PublicationRow {
  std::string id;
  records::PublicationPreview preview;
  std::string state = "intended";
  std::string phase = "prepared";
  std::optional<std::string> last_step;
  std::optional<std::int64_t> file_id;
  std::optional<std::int64_t> work_id;
  // When true, the preview's own digest is stored as the approved digest; when false, that column
  // is NULL.
  bool approved = true;
  std::string created_at = "2026-12-01T08:00:00.000Z";
  std::string updated_at = "2026-12-01T08:00:00.000Z";
};

// A row left 'pending' by a run that ended inside `step` of `phase`.
inline PublicationRow pending_row(int n, std::string phase, std::string step, std::optional<std::int64_t> file_id) {
  // The number goes into both the id and the title, so rows with different numbers differ in id
  // and in digest. The work id stays empty.
  return PublicationRow{.id = publication_id(n),
                        .preview = demo_preview("Pending " + std::to_string(n)),
                        .state = "pending",
                        .phase = std::move(phase),
                        .last_step = std::move(step),
                        .file_id = file_id};
}

// The platform's answer for the upload of `preview`, ready and cleared unless a test changes it.
inline nlohmann::json upload_status(const records::PublicationPreview& preview, std::int64_t file_id) {
  const auto& p = preview.package;
  // Describes an upload in a single part: part size and uploaded bytes both equal the archive
  // size, so the next part would be number 2 with 0 bytes and no path. Name, size and hash come
  // from the preview, so the reply matches the package until a test alters it.
  return nlohmann::json{{"file",
                         {{"id", file_id},
                          {"original_name", p.archive_name},
                          {"content_type", "application/zip"},
                          {"size_bytes", p.archive_size},
                          {"sha256", p.archive_sha256},
                          {"status", "ready"}}},
                        {"part_size", p.archive_size},
                        {"uploaded_bytes", p.archive_size},
                        {"next_part_number", 2},
                        {"next_part_bytes", 0},
                        {"next_part_path", nullptr},
                        {"upload_method", "multipart"},
                        {"safety",
                         {{"blocked", false},
                          {"manually_reviewed", false},
                          {"scan_state", "done"},
                          {"verdict", "clean"},
                          {"vt_state", "complete"},
                          {"vt_verdict", "clean"}}}};
}

// Returns void because ASSERT_TRUE needs that. A failed insert ends this helper but not the
// calling test, which goes on with its failure recorded.
inline void insert_publication(db::Connection& conn, const PublicationRow& row) {
  const std::optional<std::string> approved = row.approved ? std::optional(row.preview.digest) : std::nullopt;
  auto inserted = conn.execute(
      "INSERT INTO plugin_publications(id,preview_json,digest,approved_digest,state,phase,last_step,file_id,work_id,"
      "created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
      {row.id, json::write(row.preview), row.preview.digest, approved, row.state, row.phase, row.last_step, row.file_id,
       row.work_id, row.created_at, row.updated_at});
  ASSERT_TRUE(inserted) << inserted.error().display();
}

struct StoredState {
  std::string state;
  std::string phase;
  std::optional<std::string> last_step;
  std::optional<std::int64_t> file_id;
  std::optional<std::int64_t> work_id;
  std::string updated_at;
};

inline StoredState stored_state(db::Connection& conn, const std::string& id) {
  // The indexes 0 to 5 follow the order of the SELECT list, so a column added there has to be
  // added here in the same place.
  auto row = conn.query_one("SELECT state,phase,last_step,file_id,work_id,updated_at FROM plugin_publications WHERE id=?1",
                            {id}, [](const db::Row& r) -> Result<StoredState> {
                              return StoredState{*r.get<std::string>(0),
                                                 *r.get<std::string>(1),
                                                 *r.get<std::optional<std::string>>(2),
                                                 *r.get<std::optional<std::int64_t>>(3),
                                                 *r.get<std::optional<std::int64_t>>(4),
                                                 *r.get<std::string>(5)};
                            });
  EXPECT_TRUE(row) << id;
  // A missing row has already failed the expectation above; the empty state lets the caller's
  // comparisons run on without reading an absent value.
  return row ? *row : StoredState{};
}

// A failed query gives -1, which COUNT(*) cannot return, so it never passes for "no events".
inline std::int64_t event_count(db::Connection& conn, const std::string& id) {
  return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM plugin_publication_events WHERE publication_id=?1", {id})
      .value_or(-1);
}

}  // namespace vlm::plugin_publish::testing
