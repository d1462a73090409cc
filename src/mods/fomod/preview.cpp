/*
 * Turns a finished preview into JSON text through the shared record writer.
 */
#include "mods/fomod/preview.hpp"

#include "core/json/record.hpp"

namespace vlm::fomod {

std::string write_fomod_preview_json(const FomodPreview& preview) { return json::write(preview); }

}  // namespace vlm::fomod
