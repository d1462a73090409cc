/*
 * Gives the stored text of a publication's state, phase or step.
 */
#include "records/plugin_publication.hpp"

#include <cstddef>

namespace vlm::records {
namespace {

// Indexes by enumerator value, so names must keep the enumerators' order: PutPart is 2, giving
// "putPart".
template <class E>
std::string_view name_of(E value) {
  return json::Enum<E>::names[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view state_text(PublicationState state) { return name_of(state); }
std::string_view phase_text(PublicationPhase phase) { return name_of(phase); }
std::string_view step_text(PublicationStep step) { return name_of(step); }

}  // namespace vlm::records
