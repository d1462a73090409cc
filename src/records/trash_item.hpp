// One item of the trash: what was moved, where its payload lies in the data root's "trash"
// folder, the transaction that moves it, and the state a listing derives (restored, present on
// disk, bound to a mod replacement). Written as "manifest.json" of the item's folder and handed
// to the front end; the key order is the field order. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"

namespace vlm::records {

struct TrashItem {
  std::string id;
  std::string original_path;
  std::string trash_path;
  // Empty until the item is recorded with the plan that moves it.
  std::string transaction_id;
  std::uint64_t size = 0;
  bool is_dir = false;
  std::optional<std::string> game_id;
  std::string label;
  std::string reason;
  std::string created_at;
  std::optional<std::string> restored_at;
  bool exists = false;
  // Manifests written before replacements were bound to their transaction lack the key: false.
  bool restore_requires_rollback = false;

  bool operator==(const TrashItem&) const = default;
};

// The manifest form: indented by two spaces, keys in field order.
std::string write_trash_item_manifest(const TrashItem& item);
Result<TrashItem> read_trash_item(std::string_view text);

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::TrashItem> {
  using T = vlm::records::TrashItem;
  static constexpr std::string_view name = "TrashItem";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("original_path", &T::original_path),
      field("trash_path", &T::trash_path),
      field("transaction_id", &T::transaction_id),
      field("size", &T::size),
      field("is_dir", &T::is_dir),
      field("game_id", &T::game_id),
      field("label", &T::label),
      field("reason", &T::reason),
      field("created_at", &T::created_at),
      field("restored_at", &T::restored_at),
      field("exists", &T::exists),
      field("restore_requires_rollback", &T::restore_requires_rollback).default_if_absent()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
