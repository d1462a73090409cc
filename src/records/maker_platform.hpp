// What the maker platform's MCP tools answer about the user's uploads and works: the status of
// one uploaded file (`get_upload_status`) and the user's own works (`list_works`). Read only.
// Reading is strict about kinds and lenient about keys: undeclared keys are skipped, and each
// record may also come as a JSON array of its values in declaration order. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/describe.hpp"
#include "records/publication.hpp"

namespace vlm::records {

struct UploadedFile {
  std::int64_t id = 0;
  std::string original_name;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // may be empty while the upload is not ready
  std::string status;  // "pending", "uploading", "ready" carry meaning

  bool operator==(const UploadedFile&) const = default;
};

// Its array form may stop after `upload_method` (7 values), leaving `safety` none.
struct UploadStatus {
  UploadedFile file;
  std::uint64_t part_size = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t next_part_number = 0;
  std::uint64_t next_part_bytes = 0;
  std::optional<std::string> next_part_path;
  std::string upload_method;
  std::optional<Safety> safety;

  bool operator==(const UploadStatus&) const = default;
};

struct OwnAttachment {
  std::int64_t file_id = 0;
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string visibility;    // "public" carries meaning
  std::string version_type;  // "latest" carries meaning

  bool operator==(const OwnAttachment&) const = default;
};

struct OwnWork {
  std::int64_t id = 0;
  std::string status;
  std::string title;
  std::string summary;
  std::string mod_version;
  std::optional<std::vector<OwnAttachment>> files;  // absent or null: none

  bool operator==(const OwnWork&) const = default;
};

// `items` none (absent or null) is not the same answer as an empty list.
struct OwnWorks {
  std::optional<std::vector<OwnWork>> items;

  bool operator==(const OwnWorks&) const = default;
};

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::UploadedFile> {
  using T = vlm::records::UploadedFile;
  static constexpr std::string_view name = "UploadedFile";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("original_name", &T::original_name),
                                            field("content_type", &T::content_type),
                                            field("size_bytes", &T::size_bytes),
                                            field("sha256", &T::sha256),
                                            field("status", &T::status)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::UploadStatus> {
  using T = vlm::records::UploadStatus;
  static constexpr std::string_view name = "UploadStatus";
  static constexpr auto fields = std::tuple{field("file", &T::file),
                                            field("part_size", &T::part_size),
                                            field("uploaded_bytes", &T::uploaded_bytes),
                                            field("next_part_number", &T::next_part_number),
                                            field("next_part_bytes", &T::next_part_bytes),
                                            field("next_part_path", &T::next_part_path),
                                            field("upload_method", &T::upload_method),
                                            field("safety", &T::safety).default_if_absent()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::OwnAttachment> {
  using T = vlm::records::OwnAttachment;
  static constexpr std::string_view name = "OwnAttachment";
  static constexpr auto fields = std::tuple{field("file_id", &T::file_id), field("name", &T::name),
                                            field("size_bytes", &T::size_bytes), field("visibility", &T::visibility),
                                            field("version_type", &T::version_type)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::OwnWork> {
  using T = vlm::records::OwnWork;
  static constexpr std::string_view name = "OwnWork";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),           field("status", &T::status),           field("title", &T::title),
      field("summary", &T::summary), field("mod_version", &T::mod_version), field("files", &T::files)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::OwnWorks> {
  using T = vlm::records::OwnWorks;
  static constexpr std::string_view name = "OwnWorks";
  static constexpr auto fields = std::tuple{field("items", &T::items)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
