// The outcome of a resolve that found nothing the program can download and verify: the source's
// verdict and reason, no download and no dependencies, and the project's page when its address
// passes the source address check (else none), so the user can pick the file there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/source_resolution.hpp"

namespace vlm::sources {

records::SourceResolution make_unresolved_resolution(std::string_view source_id, records::SourceState state,
                                                     std::string_view message,
                                                     const std::optional<std::string>& project_page);

}  // namespace vlm::sources
