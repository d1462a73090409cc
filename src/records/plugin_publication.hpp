// One adapter package publication (a row of plugin_publications) in memory and as the front end
// receives it, and the stored texts of its state, phase and step. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/describe.hpp"
#include "records/publication.hpp"

namespace vlm::records {

struct PluginPublicationRecord {
  std::string id;  // "publish_" and 32 lower-case hexadecimal digits
  PublicationPreview preview;
  std::optional<std::string> approved_digest;  // none before consent
  PublicationState state = PublicationState::Intended;
  PublicationPhase phase = PublicationPhase::Prepared;
  std::optional<PublicationStep> last_step;  // none before the first step
  std::optional<std::int64_t> file_id;       // the platform's upload file, once known
  std::optional<std::int64_t> work_id;       // the platform's published work, once known
  std::string created_at;
  std::string updated_at;

  bool operator==(const PluginPublicationRecord&) const = default;
};

// The texts stored in state, phase and last_step (and written in JSON).
std::string_view state_text(PublicationState state);
std::string_view phase_text(PublicationPhase phase);
std::string_view step_text(PublicationStep step);

}  // namespace vlm::records

// Every key is written, a none as null.
template <>
struct vlm::json::Record<vlm::records::PluginPublicationRecord> {
  using T = vlm::records::PluginPublicationRecord;
  static constexpr std::string_view name = "PluginPublicationRecord";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("preview", &T::preview),
                                            field("approvedDigest", &T::approved_digest),
                                            field("state", &T::state),
                                            field("phase", &T::phase),
                                            field("lastStep", &T::last_step),
                                            field("fileId", &T::file_id),
                                            field("workId", &T::work_id),
                                            field("createdAt", &T::created_at),
                                            field("updatedAt", &T::updated_at)};
};
