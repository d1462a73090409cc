// A small manifest-like family of records used only by the json module's tests: a nested record,
// lists, enums, optional texts with both write policies, a defaulted list, a tagged union whose
// alternatives refuse or skip unknown keys, and records of every scalar type.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::json::testing {

// Enumerators are tied to their JSON texts by position alone: Enum<Platform>::names further down
// holds only strings, so Macos, the second enumerator, is "macos" because that text stands second.
// Reordering one list without the other would change what is read and written without a compile
// error.
enum class Platform { Windows, Macos, Linux };
enum class EntryKind { File, Directory };

struct Marker {
  std::string path;
  EntryKind kind = EntryKind::File;
  bool required = false;
  std::vector<Platform> platforms;
  bool operator==(const Marker&) const = default;
};

// Two members may be missing from a text and three may not fail for being empty in C++; which of
// these rules applies is set by the modifiers in Record<Server>, not by the member types.
struct Server {
  std::string id;
  std::optional<std::string> description;  // left out when none
  std::optional<std::string> command;      // null when none
  std::vector<std::string> args;           // defaulted when absent
  bool bearer_token = false;               // defaulted when absent
  bool operator==(const Server&) const = default;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string slug;
  std::vector<Platform> platforms;
  std::vector<Marker> markers;
  std::optional<std::string> steam_app_id;  // null when none
  std::optional<std::string> cover_url;     // left out when none
  std::vector<Server> servers;              // defaulted, left out when empty
  bool operator==(const Manifest&) const = default;
};

struct Label {
  std::string text;
  bool operator==(const Label&) const = default;
};

struct CopyOp {
  std::string src;
  std::string dst;
  bool operator==(const CopyOp&) const = default;
};

// Its one key is also a key of CopyOp, so an object such as {"dst":"d"} does not tell the two
// apart; the tag has to.
struct MkdirOp {
  std::string dst;
  bool operator==(const MkdirOp&) const = default;
};

using FileOp = std::variant<CopyOp, MkdirOp>;

// The same alternatives, taken from an object only.
struct ObjectOp : std::variant<CopyOp, MkdirOp> {
  using variant::variant;
};

// Holds the union as a member so that tests can check error positions: a FileOp read by itself
// reports a missing `dst` without a line and column, while the same mistake inside a PlanEntry has
// both.
struct PlanEntry {
  FileOp operation;
  std::string impact;
  bool operator==(const PlanEntry&) const = default;
};

struct Numbers {
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0.0;
  bool operator==(const Numbers&) const = default;
};

// The defaulted comparison uses nlohmann's own == for `extra`, which takes the integer 1 and the
// float 1.0 as equal. A test that must tell number types apart needs a further check.
struct Bag {
  std::map<std::string, std::int64_t> counts;
  nlohmann::json extra;
  bool operator==(const Bag&) const = default;
};

struct Nothing {
  bool operator==(const Nothing&) const = default;
};

// An untagged choice of a text or a list of texts.
struct Answer : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
};

// An id that travels as a JSON integer or text and is kept as canonical positive decimal text.
struct IdForm : std::variant<std::int64_t, std::string> {
  using variant::variant;
};
// The struct itself checks nothing. Only Converted<PositiveId>::from enforces the canonical form,
// so code that builds one directly has to supply a valid text.
struct PositiveId {
  std::string text;
  bool operator==(const PositiveId&) const = default;
};

// An element of `answers` has three states: none, one text, or a list of texts.
struct Ids {
  PositiveId id;
  std::vector<std::optional<Answer>> answers;
  bool operator==(const Ids&) const = default;
};

// A record whose own keys sit beside those of a flattened record, a catch-all table and a key
// with a second name.
struct Part {
  std::string a;
  std::optional<std::string> b;
  bool operator==(const Part&) const = default;
};
struct Whole {
  std::string id;
  Part part;
  std::map<std::string, nlohmann::json> rest;
  bool operator==(const Whole&) const = default;
};
// A record with a flattened tagged union.
struct Request {
  std::string game;
  FileOp mode;
  bool operator==(const Request&) const = default;
};

// A key that must be given although null is allowed, and a member kept as raw JSON text.
struct Report {
  std::optional<std::vector<std::string>> dependencies;
  std::optional<RawJson> preview;
  bool operator==(const Report&) const = default;
};

}  // namespace vlm::json::testing

// The specialisations from here on stand outside vlm::json::testing because a template can only be
// specialised from a namespace that encloses it. Each must be seen before the first use that would
// instantiate it, which is why they share a header with the types.
template <>
struct vlm::json::Enum<vlm::json::testing::Platform> {
  static constexpr std::string_view names[] = {"windows", "macos", "linux"};
};

template <>
struct vlm::json::Enum<vlm::json::testing::EntryKind> {
  static constexpr std::string_view names[] = {"file", "directory"};
};

template <>
struct vlm::json::Record<vlm::json::testing::Marker> {
  using T = vlm::json::testing::Marker;
  static constexpr std::string_view name = "Marker";
  // No key here is marked default_if_absent, unlike `args` in Server, so the initialisers in
  // Marker serve code that builds one in C++ and do not make `kind` or `required` optional in a
  // text.
  static constexpr auto fields = std::tuple{field("path", &T::path), field("kind", &T::kind),
                                            field("required", &T::required), field("platforms", &T::platforms)};
};

template <>
struct vlm::json::Record<vlm::json::testing::Server> {
  using T = vlm::json::testing::Server;
  static constexpr std::string_view name = "Server";
  // On writing, an empty `description` drops its key while an empty `command` does not. `args` and
  // `bearerToken` may be absent when read but have no omit modifier, so an empty list is still
  // written.
  static constexpr auto fields = std::tuple{field("id", &T::id), field("description", &T::description).omit_if_none(),
                                            field("command", &T::command), field("args", &T::args).default_if_absent(),
                                            field("bearerToken", &T::bearer_token).default_if_absent()};
};

template <>
struct vlm::json::Record<vlm::json::testing::Manifest> {
  using T = vlm::json::testing::Manifest;
  static constexpr std::string_view name = "Manifest";
  // Some keys differ from their members, as "mcpServers" does from `servers`. That field needs
  // both modifiers together: omit_if_empty leaves the key out for an empty list, and
  // default_if_absent lets the resulting text be read back.
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schema_version),
                                            field("slug", &T::slug),
                                            field("platforms", &T::platforms),
                                            field("markers", &T::markers),
                                            field("steamAppId", &T::steam_app_id),
                                            field("coverUrl", &T::cover_url).omit_if_none(),
                                            field("mcpServers", &T::servers).default_if_absent().omit_if_empty()};
};

template <>
struct vlm::json::Record<vlm::json::testing::Label> {
  using T = vlm::json::testing::Label;
  static constexpr std::string_view name = "Label";
  static constexpr auto fields = std::tuple{field("text", &T::text)};
};

template <>
struct vlm::json::Record<vlm::json::testing::CopyOp> {
  using T = vlm::json::testing::CopyOp;
  static constexpr std::string_view name = "CopyOp";
  // The order matters beyond the written key order: the array form fills members by position, so
  // ["copy","a","b"] sets src to "a" and dst to "b". Swapping the two fields would swap the paths.
  static constexpr auto fields = std::tuple{field("src", &T::src), field("dst", &T::dst)};
  // Lets {"op":"copy","src":"a","dst":"b","mode":[1]} be read with `mode` dropped. MkdirOp sets no
  // such member, and the same extra key fails there.
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::json::testing::MkdirOp> {
  using T = vlm::json::testing::MkdirOp;
  static constexpr std::string_view name = "MkdirOp";
  static constexpr auto fields = std::tuple{field("dst", &T::dst)};
};

template <>
struct vlm::json::TaggedUnion<vlm::json::testing::FileOp> {
  static constexpr std::string_view name = "FileOp";
  static constexpr std::string_view tag = "op";
  // Matched by position to the alternatives of FileOp: index 0 is CopyOp, index 1 is MkdirOp. The
  // same list, in this order, appears in the message for an unknown tag: "expected `copy` or
  // `mkdir`".
  static constexpr std::string_view names[] = {"copy", "mkdir"};
};

template <>
struct vlm::json::TaggedUnion<vlm::json::testing::ObjectOp> {
  static constexpr std::string_view name = "ObjectOp";
  static constexpr std::string_view tag = "op";
  static constexpr std::string_view names[] = {"copy", "mkdir"};
  // Makes ["copy","a","b"] fail with an error that gives the name above, whereas FileOp, which
  // does not set this, accepts the same array.
  static constexpr bool array_form = false;
};

template <>
struct vlm::json::Record<vlm::json::testing::PlanEntry> {
  using T = vlm::json::testing::PlanEntry;
  static constexpr std::string_view name = "PlanEntry";
  static constexpr auto fields = std::tuple{field("operation", &T::operation), field("impact", &T::impact)};
};

template <>
struct vlm::json::Record<vlm::json::testing::Numbers> {
  using T = vlm::json::testing::Numbers;
  static constexpr std::string_view name = "Numbers";
  // Since every key may be absent, a test can give just the number it is about; the others end up
  // as zero.
  static constexpr auto fields = std::tuple{
      field("u8", &T::u8).default_if_absent(),   field("i32", &T::i32).default_if_absent(),
      field("u32", &T::u32).default_if_absent(), field("i64", &T::i64).default_if_absent(),
      field("u64", &T::u64).default_if_absent(), field("f64", &T::f64).default_if_absent()};
};

template <>
struct vlm::json::Record<vlm::json::testing::Bag> {
  using T = vlm::json::testing::Bag;
  static constexpr std::string_view name = "Bag";
  static constexpr auto fields = std::tuple{field("counts", &T::counts), field("extra", &T::extra)};
};

template <>
struct vlm::json::Record<vlm::json::testing::Nothing> {
  static constexpr std::string_view name = "Nothing";
  static constexpr auto fields = std::tuple{};
};

template <>
struct vlm::json::Record<vlm::json::testing::Report> {
  using T = vlm::json::testing::Report;
  static constexpr std::string_view name = "Report";
  static constexpr auto fields = std::tuple{field("dependencies", &T::dependencies).must_be_present(),
                                            field("preview", &T::preview)};
};

template <>
struct vlm::json::Untagged<vlm::json::testing::Answer> {
  static constexpr std::string_view name = "Answer";
};
template <>
struct vlm::json::Untagged<vlm::json::testing::IdForm> {
  // This name is not that of the C++ type, IdForm.
  static constexpr std::string_view name = "Id";
};
template <>
struct vlm::json::Converted<vlm::json::testing::PositiveId> {
  using Repr = vlm::json::testing::IdForm;
  // Both alternatives are first turned into text, so one check covers them: the integer 42 and the
  // text "42" give the same id. Refusal comes back as the error text, not as an exception.
  static std::expected<vlm::json::testing::PositiveId, std::string> from(Repr form) {
    std::string text = std::holds_alternative<std::string>(form) ? std::get<std::string>(form)
                                                                 : std::to_string(std::get<std::int64_t>(form));
    // The first digit must be 1 to 9, which refuses "0", "007" and "-5". The limit is the largest
    // signed 64-bit value, which has 19 digits. Text comparison matches numeric order only for
    // equal lengths, so it is applied at 19 digits only: "99" passes by its length although it
    // sorts after "92...", while "9223372036854775808" is refused.
    const bool canonical = !text.empty() && text.size() <= 19 && text[0] >= '1' && text[0] <= '9' &&
                           text.find_first_not_of("0123456789") == std::string::npos &&
                           (text.size() < 19 || text <= "9223372036854775807");
    if (!canonical) return std::unexpected(std::string("id must be a positive integer"));
    return vlm::json::testing::PositiveId{std::move(text)};
  }
  // Picks the text alternative whatever form was read, so an id that arrived as the integer 42
  // goes out as "42" in quotes.
  static Repr to(const vlm::json::testing::PositiveId& id) { return Repr{id.text}; }
};
template <>
struct vlm::json::Record<vlm::json::testing::Ids> {
  using T = vlm::json::testing::Ids;
  static constexpr std::string_view name = "Ids";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("answers", &T::answers)};
};
template <>
struct vlm::json::Record<vlm::json::testing::Part> {
  using T = vlm::json::testing::Part;
  static constexpr std::string_view name = "Part";
  static constexpr auto fields = std::tuple{field("a", &T::a), field("b", &T::b)};
};
template <>
struct vlm::json::Record<vlm::json::testing::Whole> {
  using T = vlm::json::testing::Whole;
  static constexpr std::string_view name = "Whole";
  // Neither "part" nor "rest" is a key in the text. In {"ident":"i","a":"x","b":"y","c":2},
  // "ident" fills id, "a" and "b" go to part, and "c", which no field declares, lands in rest.
  static constexpr auto fields = std::tuple{field("id", &T::id).also_named("ident"), field("part", &T::part).flatten(),
                                            field("rest", &T::rest).flatten()};
};
template <>
struct vlm::json::Record<vlm::json::testing::Request> {
  using T = vlm::json::testing::Request;
  static constexpr std::string_view name = "Request";
  // Flattening puts the tag and the alternative's keys beside "game", as in
  // {"game":"g","op":"mkdir","dst":"d"}.
  static constexpr auto fields = std::tuple{field("game", &T::game), field("mode", &T::mode).flatten()};
};
