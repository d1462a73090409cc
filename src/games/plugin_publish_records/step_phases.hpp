// The step machine's one table: each step's phase while its request is out, and the phase its
// result leads to. Pure.
#pragma once

#include <array>
#include <cstddef>

#include "records/publication.hpp"

namespace vlm::plugin_publish {

struct StepPhases {
  records::PublicationStep step;
  records::PublicationPhase pending;
  records::PublicationPhase result;
};

inline constexpr std::array<StepPhases, 5> kStepPhases = {{
    {records::PublicationStep::CreateUpload, records::PublicationPhase::CreateUploadPending,
     records::PublicationPhase::UploadCreated},
    {records::PublicationStep::StartUpload, records::PublicationPhase::StartUploadPending,
     records::PublicationPhase::UploadStarted},
    {records::PublicationStep::PutPart, records::PublicationPhase::PartPutPending, records::PublicationPhase::PartUploaded},
    {records::PublicationStep::CompleteUpload, records::PublicationPhase::CompleteUploadPending,
     records::PublicationPhase::UploadReady},
    {records::PublicationStep::PublishWork, records::PublicationPhase::PublishWorkPending,
     records::PublicationPhase::Completed},
}};

// The table is in the steps' own order.
constexpr const StepPhases& phases_of(records::PublicationStep step) { return kStepPhases[static_cast<std::size_t>(step)]; }

}  // namespace vlm::plugin_publish
