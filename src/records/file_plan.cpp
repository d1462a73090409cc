/*
 * Passes plans and operation lists to the JSON layer, which works from the descriptions in the
 * header, and builds the text of tree listing records.
 */
#include "records/file_plan.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::records {

Result<FilePlan> read_file_plan(std::string_view text) { return json::read_record<FilePlan>(text); }

std::string write_file_plan(const FilePlan& plan) { return json::write(plan); }

Result<std::vector<FileOp>> file_ops_from_value(const nlohmann::json& value) {
  auto ops = json::from_value<std::vector<FileOp>>(value);
  if (!ops) return fail(AppError::json(ops.error().display()));
  return std::move(*ops);
}

// Assembled by hand as a two-element array without blanks; changing a byte changes the digests
// taken over it.
std::string tree_listing_record(std::string_view relative, const Fingerprint& fingerprint) {
  std::string out = "[";
  json::write_to(out, std::string(relative));
  out += ',';
  json::write_to(out, fingerprint);
  out += ']';
  return out;
}

}  // namespace vlm::records
