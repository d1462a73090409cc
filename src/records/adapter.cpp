/*
 * Binds the generic JSON functions to GameAdapter, so the field descriptions in its header drive
 * reading, text, value form and digest alike.
 */
#include "records/adapter.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::records {

Result<GameAdapter> read_game_adapter(std::string_view text) { return json::read_record<GameAdapter>(text); }

std::string game_adapter_to_text(const GameAdapter& adapter) { return json::write(adapter); }

nlohmann::json serialize_game_adapter(const GameAdapter& adapter) { return json::to_value(adapter); }

std::array<std::uint8_t, 32> game_adapter_digest(const GameAdapter& adapter) { return json::sha256_digest(adapter); }

std::string_view platform_display_name(Platform platform) {
  switch (platform) {
    case Platform::Windows: return "Windows";
    case Platform::Macos: return "Macos";
    // Linux leaves the switch, so a value outside the enumeration gets the same name.
    case Platform::Linux: break;
  }
  return "Linux";
}

}  // namespace vlm::records
