// The stored form of a file plan: `FilePlan`, its `PlannedEntry` list with each entry's `FileOp`,
// and the `Fingerprint` that records what a file or directory looked like. Described once for the
// JSON records layer; keys a record does not declare are skipped on reading. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"

namespace vlm::records {

// "file" for a regular file, "dir" for a directory (size 0 and the digest of empty input).
struct Fingerprint {
  std::string kind;
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const Fingerprint&) const = default;
};

struct CopyOp {
  std::string src;
  std::string dst;
  bool operator==(const CopyOp&) const = default;
};
struct MoveOp {
  std::string src;
  std::string dst;
  bool operator==(const MoveOp&) const = default;
};
struct MkdirOp {
  std::string dst;
  bool operator==(const MkdirOp&) const = default;
};
struct WriteTextOp {
  std::string dst;
  std::string content;
  bool operator==(const WriteTextOp&) const = default;
};
struct CompressOp {
  std::string src;
  std::string dst;
  bool operator==(const CompressOp&) const = default;
};
struct ExtractOp {
  std::string src;
  std::string dst;
  bool operator==(const ExtractOp&) const = default;
};

// One operation, tagged by "op".
using FileOp = std::variant<CopyOp, MoveOp, MkdirOp, WriteTextOp, CompressOp, ExtractOp>;

struct PlannedEntry {
  FileOp operation;
  std::optional<Fingerprint> before;
  std::optional<Fingerprint> source;
  // "overwrite", "move" or "add" as the planner writes it; any text is read.
  std::string impact;

  bool operator==(const PlannedEntry&) const = default;
};

struct FilePlan {
  std::string id;
  std::string summary;
  std::vector<PlannedEntry> entries;
  std::uint64_t total_bytes = 0;
  std::string created_at;
  bool requires_review = false;

  bool operator==(const FilePlan&) const = default;
};

// Reads a stored plan_json text (only blanks may follow); a failure is a Json error.
Result<FilePlan> read_file_plan(std::string_view text);
// The compact text stored in plan_json: keys in declaration order, none written as null.
std::string write_file_plan(const FilePlan& plan);

// The "operations" argument of plan_file_ops: a JSON array of FileOp values. Json error.
Result<std::vector<FileOp>> file_ops_from_value(const nlohmann::json& value);

// The SHA-256 of no bytes: the digest of an empty folder taken as a whole, and of a folder
// recorded on its own in a snapshot.
inline constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Joins the components of relative paths inside a tree listing; stored digests depend on it.
inline constexpr char kTreeListingSeparator = '\\';

// One record of a folder's tree listing, the unit its digest is taken over:
// ["<relative path, components joined by a backslash>",{"kind":..,"size":..,"sha256":..}].
std::string tree_listing_record(std::string_view relative, const Fingerprint& fingerprint);

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::Fingerprint> {
  using T = vlm::records::Fingerprint;
  static constexpr std::string_view name = "Fingerprint";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("size", &T::size), field("sha256", &T::sha256)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

#define VLM_RECORDS_SRC_DST_OP(Type, Name)                                                   \
  template <>                                                                                \
  struct vlm::json::Record<vlm::records::Type> {                                             \
    using T = vlm::records::Type;                                                            \
    static constexpr std::string_view name = Name;                                           \
    static constexpr auto fields = std::tuple{field("src", &T::src), field("dst", &T::dst)}; \
    static constexpr UnknownKeys unknown = UnknownKeys::Skip;                                \
  };
VLM_RECORDS_SRC_DST_OP(CopyOp, "CopyOp")
VLM_RECORDS_SRC_DST_OP(MoveOp, "MoveOp")
VLM_RECORDS_SRC_DST_OP(CompressOp, "CompressOp")
VLM_RECORDS_SRC_DST_OP(ExtractOp, "ExtractOp")
#undef VLM_RECORDS_SRC_DST_OP

template <>
struct vlm::json::Record<vlm::records::MkdirOp> {
  using T = vlm::records::MkdirOp;
  static constexpr std::string_view name = "MkdirOp";
  static constexpr auto fields = std::tuple{field("dst", &T::dst)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::WriteTextOp> {
  using T = vlm::records::WriteTextOp;
  static constexpr std::string_view name = "WriteTextOp";
  static constexpr auto fields = std::tuple{field("dst", &T::dst), field("content", &T::content)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::TaggedUnion<vlm::records::FileOp> {
  static constexpr std::string_view name = "FileOp";
  static constexpr std::string_view tag = "op";
  static constexpr std::string_view names[] = {"copy", "move", "mkdir", "write_text", "compress", "extract"};
};

template <>
struct vlm::json::Record<vlm::records::PlannedEntry> {
  using T = vlm::records::PlannedEntry;
  static constexpr std::string_view name = "PlannedEntry";
  static constexpr auto fields = std::tuple{field("operation", &T::operation), field("before", &T::before),
                                            field("source", &T::source), field("impact", &T::impact)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::FilePlan> {
  using T = vlm::records::FilePlan;
  static constexpr std::string_view name = "FilePlan";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("summary", &T::summary),
                                            field("entries", &T::entries),
                                            field("total_bytes", &T::total_bytes),
                                            field("created_at", &T::created_at),
                                            field("requires_review", &T::requires_review).default_if_absent()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
