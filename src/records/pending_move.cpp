/*
 * Turns a pending data-root move, or a single file identity, into JSON and back by way of private
 * wire structs that hold paths as strings and identities in their stored form. Writing refuses a
 * path that is not UTF-8 before any JSON is made. Reading goes in two stages, first the JSON shape
 * and then the conversion of each identity, so a well-formed text can still be refused.
 */
#include "records/pending_move.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/json/describe.hpp"
#include "core/json/record.hpp"
#include "core/util/utf8.hpp"
#include "records/file_identity_record.hpp"

namespace vlm::records {

namespace {

// The stored forms; the identity is checked when turned into the program's own type.
using IdentityWire = FileIdentityRecord;

struct ReadyWire {
  std::string stage;
  IdentityWire identity;
};

struct MigrationWire {
  std::string target;
  IdentityWire parent_identity;
  std::optional<ReadyWire> ready;
};

}  // namespace
}  // namespace vlm::records

// The specialisations stand between two openings of vlm::records because they belong to vlm::json,
// and they must be declared before the reads and writes below instantiate them.
template <>
struct vlm::json::Record<vlm::records::ReadyWire> {
  using T = vlm::records::ReadyWire;
  static constexpr std::string_view name = "ReadyCopy";
  static constexpr auto fields = std::tuple{field("stage", &T::stage), field("identity", &T::identity)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::MigrationWire> {
  using T = vlm::records::MigrationWire;
  static constexpr std::string_view name = "Migration";
  // "ready" is not marked omit_if_none, so a move without a copy still writes the key.
  static constexpr auto fields = std::tuple{field("target", &T::target), field("parent_identity", &T::parent_identity),
                                            field("ready", &T::ready)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

namespace vlm::records {

namespace {

IdentityWire to_wire(const platform::FileIdentity& identity) { return to_identity_record(identity); }
Result<platform::FileIdentity> from_wire(const IdentityWire& wire) { return from_identity_record(wire); }

// Checks the bytes first, since they go into a JSON string unchanged.
Result<std::string> path_text(const std::filesystem::path& path) {
  if (!util::is_valid_utf8(path.native())) return fail(AppError::json("path contains invalid UTF-8 characters"));
  return path.native();
}

}  // namespace

Result<std::string> write_migration(const Migration& migration) {
  MigrationWire wire;
  auto target = path_text(migration.target);
  if (!target) return fail(std::move(target.error()));
  wire.target = std::move(*target);
  wire.parent_identity = to_wire(migration.parent_identity);
  // Without a copy wire.ready stays none, which read_migration gives back as none.
  if (migration.ready) {
    auto stage = path_text(migration.ready->stage);
    if (!stage) return fail(std::move(stage.error()));
    wire.ready = ReadyWire{std::move(*stage), to_wire(migration.ready->identity)};
  }
  return json::write(wire);
}

Result<Migration> read_migration(std::string_view text) {
  auto wire = json::read_record<MigrationWire>(text);
  if (!wire) return fail(std::move(wire.error()));
  Migration out;
  out.target = wire->target;
  auto parent = from_wire(wire->parent_identity);
  if (!parent) return fail(std::move(parent.error()));
  out.parent_identity = *parent;
  // A bad identity of the copy fails the whole read; the move is not returned as if no copy had
  // been made.
  if (wire->ready) {
    auto identity = from_wire(wire->ready->identity);
    if (!identity) return fail(std::move(identity.error()));
    out.ready = ReadyCopy{wire->ready->stage, *identity};
  }
  return out;
}

std::string write_file_identity(const platform::FileIdentity& identity) { return json::write(to_wire(identity)); }

nlohmann::json file_identity_to_value(const platform::FileIdentity& identity) { return json::to_value(to_wire(identity)); }

Result<platform::FileIdentity> read_file_identity(std::string_view text) {
  auto wire = json::read_record<IdentityWire>(text);
  if (!wire) return fail(std::move(wire.error()));
  return from_wire(*wire);
}

Result<platform::FileIdentity> file_identity_from_value(const nlohmann::json& value) {
  auto wire = json::from_value<IdentityWire>(value);
  // Only the text of the conversion error is kept, wrapped as a Json error.
  if (!wire) return fail(AppError::json(wire.error().display()));
  return from_wire(*wire);
}

}  // namespace vlm::records
