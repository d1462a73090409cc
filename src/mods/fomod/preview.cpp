#include "fomod/preview.hpp"

#include "json/record.hpp"

namespace vlm::fomod {

std::string write_fomod_preview_json(const FomodPreview& preview) { return json::write(preview); }

}  // namespace vlm::fomod
