/*
 * Reads a trash request from either JSON form, object or positional array, padding short arrays
 * before the common reader sees them.
 */
#include "records/trash_request.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::records {

Result<TrashRequest> read_trash_request_array(const nlohmann::json& array) {
  // Nothing to pad here: the empty array and lengths from three up are left to the reader to
  // judge.
  if (array.empty() || array.size() >= 3) {
    auto request = json::from_value<TrashRequest>(array);
    if (!request) return fail(AppError::json(request.error().display()));
    return std::move(*request);
  }
  // The reader takes every position of a record's array form; the left-off ones read as absent.
  nlohmann::json full = array;
  // [["a"]] becomes [["a"], null, ""], while an array that already has a game id gains just the ""
  // after it.
  if (full.size() == 1) full.push_back(nullptr);
  full.push_back("");
  auto request = json::from_value<TrashRequest>(full);
  if (!request) return fail(AppError::json(request.error().display()));
  return std::move(*request);
}

Result<TrashRequest> trash_request_from_value(const nlohmann::json& value) {
  if (value.is_array()) return read_trash_request_array(value);
  auto request = json::from_value<TrashRequest>(value);
  if (!request) return fail(AppError::json(request.error().display()));
  return std::move(*request);
}

}  // namespace vlm::records
