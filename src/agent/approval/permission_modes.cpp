/*
 * Decides from effect class and permission mode whether a tool call runs, asks or is refused, and
 * converts modes to and from their JSON names.
 */
#include "agent/approval/permission_modes.hpp"

#include <nlohmann/json.hpp>

namespace vlm::agent {

// Read-only, forbidden and questionnaire classes are settled before the mode counts, so FullTrust
// still refuses class 8 and asks for class 7.
ApprovalNeed needs_tool_approval(std::uint8_t effect_class, PermissionMode mode) {
  if (effect_class == kReadOnlyEffect) return ApprovalNeed::Run;
  if (effect_class >= kForbiddenEffectClass) return ApprovalNeed::Refuse;
  if (effect_class == kQuestionnaireEffectClass) return ApprovalNeed::Ask;
  switch (mode) {
    case PermissionMode::RequestApproval: return ApprovalNeed::Ask;
    case PermissionMode::AutoApprove: return effect_class == kGameRootsEffect ? ApprovalNeed::Run : ApprovalNeed::Ask;
    case PermissionMode::FullTrust: return ApprovalNeed::Run;
  }
  return ApprovalNeed::Ask;
}

// Indexes by enumerator value, so names must keep the enum's order.
std::string_view permission_mode_text(PermissionMode mode) {
  return json::Enum<PermissionMode>::names[static_cast<std::size_t>(mode)];
}

std::expected<PermissionMode, json::ReadError> parse_permission_mode(const nlohmann::json& value) {
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return json::from_value<PermissionMode>(nlohmann::json(value.begin().key()));
  }
  return json::from_value<PermissionMode>(value);
}

}  // namespace vlm::agent
