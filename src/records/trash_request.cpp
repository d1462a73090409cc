#include "records/trash_request.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace vlm::records {

Result<TrashRequest> trash_request_from_value(const nlohmann::json& value) {
  auto request = json::from_value<TrashRequest>(value);
  if (!request) return fail(AppError::json(request.error().display()));
  return std::move(*request);
}

}  // namespace vlm::records
