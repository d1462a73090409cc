#include "records/library_request.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::records {

Result<LibraryInstallRequest> read_library_install_request(const nlohmann::json& value) {
  // A model may name the mode by its position, 0 for adapter and 1 for approvedMappings; that
  // value is read as the name. Any other number is left to the reader, which refuses it.
  if (value.is_object()) {
    const auto mode = value.find("mode");
    if (mode != value.end() && (mode->is_number_unsigned() || mode->is_number_integer())) {
      constexpr auto& names = json::TaggedUnion<LibraryInstallMode>::names;
      const auto position = mode->get<std::int64_t>();
      if (position >= 0 && static_cast<std::size_t>(position) < std::size(names)) {
        nlohmann::json named = value;
        named["mode"] = std::string(names[position]);
        return json::record_from_value<LibraryInstallRequest>(named);
      }
    }
  }
  return json::record_from_value<LibraryInstallRequest>(value);
}

}  // namespace vlm::records
