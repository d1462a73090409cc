/*
 * Builds a resolution that carries only a status and perhaps a homepage; the id and message are
 * copied into owned strings, so the views passed in need not outlive the call, and the page goes
 * through normalize_homepage_url first.
 */
#include "web/sources/unresolved.hpp"

#include "web/sources/resolution_store.hpp"

namespace vlm::sources {

records::SourceResolution make_unresolved_resolution(std::string_view source_id, records::SourceState state,
                                                     std::string_view message,
                                                     const std::optional<std::string>& project_page) {
  return records::SourceResolution{.status = {std::string(source_id), state, std::string(message)},
                                   .download = std::nullopt,
                                   .homepage_url = normalize_homepage_url(project_page),
                                   .dependencies = std::nullopt};
}

}  // namespace vlm::sources
