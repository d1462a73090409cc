// The vocabulary that describes a record once, so that its reader, its compact writer, its value
// form and its digest all come from the same lines and can never disagree.
//
//   struct Marker { std::string path; MarkerKind kind; bool required; std::vector<Platform> platforms; };
//
//   template <> struct vlm::json::Record<Marker> {
//     static constexpr std::string_view name = "Marker";          // "struct Marker" in errors
//     static constexpr auto fields = std::tuple{
//         field("path", &Marker::path), field("kind", &Marker::kind),
//         field("required", &Marker::required), field("platforms", &Marker::platforms)};
//     // static constexpr UnknownKeys unknown = UnknownKeys::Skip;  // default: Refuse
//   };
//
//   template <> struct vlm::json::Enum<MarkerKind> {
//     static constexpr std::string_view names[] = {"file", "directory"};
//   };
//
//   using FileOp = std::variant<CopyOp, MoveOp>;   // each alternative a described record
//   template <> struct vlm::json::TaggedUnion<FileOp> {
//     static constexpr std::string_view name = "FileOp";
//     static constexpr std::string_view tag = "op";
//     static constexpr std::string_view names[] = {"copy", "move"};   // one per alternative
//     // static constexpr bool array_form = false;  // default true: ["copy", src, dst] reads too
//   };
//
// Field options chain: field("coverUrl", &GameAdapter::cover_url).omit_if_none(),
// field("mcpServers", &GameAdapter::mcp_servers).default_if_absent().omit_if_empty(),
// field("dependencies", &CheckRequest::dependencies).must_be_present(),
// field("artifactId", &Request::artifact_id).also_named("libraryEntryId"),
// field("artifact", &CatalogArtifact::artifact).flatten().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vlm::json {

// What reading does with a key the record does not declare.
enum class UnknownKeys : std::uint8_t {
  Refuse,  // "unknown field `x`, expected one of ..."
  Skip,    // the value is passed over (still checked for well-formed JSON)
};

// When a field is written.
enum class WritePolicy : std::uint8_t {
  Always,       // an empty optional is written as null
  OmitIfNone,   // an empty optional leaves the key out
  OmitIfEmpty,  // an empty list or map leaves the key out
};

// A JSON value kept as its compact text, for a member whose shape another module owns (a preview
// embedded in a report). Written as it stands; read from any well-formed value.
struct RawJson {
  std::string text = "null";

  bool operator==(const RawJson&) const = default;
};

// Specialise these for each record, enum and tagged union (see the top of this file). The primary
// templates are empty so that "is this type described?" can be asked without error.
template <class T>
struct Record {};
template <class T>
struct Enum {};
template <class T>
struct TaggedUnion {};
// A std::variant (or a type derived from one) read by trying each alternative in order on the
// whole value; the first that reads wins, and when none does reading fails with "data did not
// match any variant of untagged enum <name>". Written as the alternative it holds.
//   template <> struct Untagged<Answer> { static constexpr std::string_view name = "Answer"; };
template <class T>
struct Untagged {};
// A type read and written through another described type, with a check on reading whose refusal
// text is the reader's error:
//   template <> struct Converted<CatalogId> {
//     using Repr = CatalogIdForm;
//     static std::expected<CatalogId, std::string> from(Repr form);
//     static Repr to(const CatalogId& id);
//   };
template <class T>
struct Converted {};

namespace detail {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_std_array_v = false;
template <class T, std::size_t N>
inline constexpr bool is_std_array_v<std::array<T, N>> = true;

template <class T>
inline constexpr bool is_string_map_v = false;
template <class T, class C, class A>
inline constexpr bool is_string_map_v<std::map<std::string, T, C, A>> = true;

template <class T>
concept DescribedRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires {
  Enum<T>::names;
};
template <class T>
concept DescribedUnion = requires {
  TaggedUnion<T>::name;
  TaggedUnion<T>::tag;
  TaggedUnion<T>::names;
};
template <class T>
concept DescribedUntagged = requires {
  Untagged<T>::name;
};
template <class T>
concept ConvertedType = requires {
  typename Converted<T>::Repr;
};

}  // namespace detail

// One member of a record: its JSON key, the member, and how it is read and written.
template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;

  std::string_view name;
  M C::*member;
  // Absent on reading: the member keeps the value of a default-constructed record instead of
  // failing with "missing field". Null is still refused unless the member is an optional.
  bool defaulted = false;
  // An optional member whose key must still be given: null is none, absence is "missing field"
  // (where "unknown" and "empty" are different answers, such as a list of dependencies).
  bool present = false;
  // A second key accepted on reading for the same member; giving both is a repeated key.
  std::string_view other_name{};
  // The member's own keys sit at the record's level instead of under `name`: a record's fields,
  // a tagged union's tag and fields, or (for a keyed table) every key nobody else takes. Reading
  // sets aside every key the record does not declare and hands them to the flattened members in
  // declaration order, after the record's own required keys were checked; such a record exists
  // only as an object.
  bool flattened = false;
  WritePolicy write = WritePolicy::Always;

  constexpr Field default_if_absent() const {
    Field copy = *this;
    copy.defaulted = true;
    return copy;
  }
  constexpr Field must_be_present() const requires detail::is_optional_v<M> {
    Field copy = *this;
    copy.present = true;
    return copy;
  }
  constexpr Field also_named(std::string_view other) const {
    Field copy = *this;
    copy.other_name = other;
    return copy;
  }
  constexpr Field flatten() const {
    Field copy = *this;
    copy.flattened = true;
    return copy;
  }
  constexpr Field omit_if_none() const requires detail::is_optional_v<M> {
    Field copy = *this;
    copy.write = WritePolicy::OmitIfNone;
    return copy;
  }
  constexpr Field omit_if_empty() const requires requires(const M& value) { value.empty(); }
  {
    Field copy = *this;
    copy.write = WritePolicy::OmitIfEmpty;
    return copy;
  }
};

// A required field (an optional member is always optional on reading: absent or null is none).
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return Field<C, M>{name, member};
}

}  // namespace vlm::json
