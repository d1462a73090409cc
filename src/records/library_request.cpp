#include "records/library_request.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::records {

Result<LibraryInstallRequest> read_library_install_request(const nlohmann::json& value) {
  return json::record_from_value<LibraryInstallRequest>(value);
}

}  // namespace vlm::records
