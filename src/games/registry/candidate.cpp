/*
 * Keeps a candidate's two warning lists in step, one entry in each per message, and gives
 * platforms and candidates their text form.
 */
#include "games/registry/candidate.hpp"

#include "core/json/record.hpp"

namespace vlm::games {

void push_candidate_warning(GameCandidate& candidate, NativeMessage message) {
  // The text is copied first, because the next line moves the message away.
  candidate.warnings.push_back(message.message);
  candidate.warning_details.push_back(std::move(message));
}

std::string_view platform_text(records::Platform platform) {
  switch (platform) {
    case records::Platform::Windows: return "windows";
    case records::Platform::Macos: return "macos";
    case records::Platform::Linux: return "linux";
  }
  return "unknown";
}

std::string game_candidate_json(const GameCandidate& candidate) { return json::write(candidate); }

}  // namespace vlm::games
