/*
 * Carries the preview records to and from JSON, using the field lists in the json::Record
 * specialisations. A launch path edit takes a detour through LaunchPathEditForm: the form holds
 * whatever kind and path were read, and the Converted functions translate between it and the edit,
 * refusing combinations that make no sense.
 */
#include "games/previews/preview_records.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::game_previews {

nlohmann::json write_preview(const RegistrationPreview& preview) { return json::to_value(preview); }
nlohmann::json write_preview(const UpdatePreview& preview) { return json::to_value(preview); }
nlohmann::json write_preview(const RemovalPreview& preview) { return json::to_value(preview); }
nlohmann::json write_preview(const LaunchPreview& preview) { return json::to_value(preview); }

// The body is visible only here, so other source files can link only against the instantiations
// listed below. A new record type needs its own line there.
template <class T>
Result<T> read_preview(const nlohmann::json& value) {
  return json::record_from_value<T>(value);
}

template Result<RegistrationPreview> read_preview<RegistrationPreview>(const nlohmann::json&);
template Result<UpdatePreview> read_preview<UpdatePreview>(const nlohmann::json&);
template Result<RemovalPreview> read_preview<RemovalPreview>(const nlohmann::json&);
template Result<LaunchPreview> read_preview<LaunchPreview>(const nlohmann::json&);
template Result<RemovalUserRoot> read_preview<RemovalUserRoot>(const nlohmann::json&);
template Result<LaunchPathEdit> read_preview<LaunchPathEdit>(const nlohmann::json&);

}  // namespace vlm::game_previews

using vlm::game_previews::LaunchPathEdit;
using vlm::game_previews::LaunchPathEditForm;
using vlm::game_previews::LaunchPathEditKind;

// Only the presence of the path is tested, not its content: {"kind":"set"} fails with the missing
// field text, while {"kind":"set","path":""} gives a Set edit with an empty path.
std::expected<LaunchPathEdit, std::string> vlm::json::Converted<LaunchPathEdit>::from(LaunchPathEditForm form) {
  switch (form.kind) {
    case LaunchPathEditKind::Set:
      if (!form.path) return std::unexpected(std::string("missing field `path`"));
      return LaunchPathEdit{LaunchPathEdit::Kind::Set, std::move(*form.path)};
    case LaunchPathEditKind::Keep:
    case LaunchPathEditKind::Clear: {
      const bool keep = form.kind == LaunchPathEditKind::Keep;
      // A variant without content takes no path; only an absent or null one reads.
      if (form.path) {
        return std::unexpected("invalid type: string \"" + *form.path +
                               "\", expected unit variant LaunchPathEdit::" + (keep ? "keep" : "clear"));
      }
      return LaunchPathEdit{keep ? LaunchPathEdit::Kind::Keep : LaunchPathEdit::Kind::Clear, {}};
    }
  }
  // Reached only when kind holds a value outside the three enumerators.
  return std::unexpected(std::string("unknown variant"));
}

// Keep and Clear drop whatever edit.path holds, because from() refuses a path for these kinds and
// the written form has to read back.
LaunchPathEditForm vlm::json::Converted<LaunchPathEdit>::to(const LaunchPathEdit& edit) {
  switch (edit.kind) {
    case LaunchPathEdit::Kind::Keep: return {LaunchPathEditKind::Keep, std::nullopt};
    case LaunchPathEdit::Kind::Clear: return {LaunchPathEditKind::Clear, std::nullopt};
    case LaunchPathEdit::Kind::Set: return {LaunchPathEditKind::Set, edit.path};
  }
  return {};
}
