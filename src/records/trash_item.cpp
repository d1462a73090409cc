#include "records/trash_item.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::records {

std::string write_trash_item_manifest(const TrashItem& item) {
  // The compact writer fixes key order and escaping; the ordered value keeps that order while it
  // is laid out with indentation.
  return nlohmann::ordered_json::parse(json::write(item)).dump(2);
}

Result<TrashItem> read_trash_item(std::string_view text) { return json::read_record<TrashItem>(text); }

}  // namespace vlm::records
