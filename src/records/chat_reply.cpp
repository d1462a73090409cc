/*
 * Applies the JSON record reader to three chat documents; the field descriptions in the header
 * decide what is accepted, and failures return through Result.
 */
#include "records/chat_reply.hpp"

#include "core/json/record.hpp"

namespace vlm::records {

Result<Response> read_response(std::string_view body) { return json::read_record<Response>(body); }

Result<ServiceModels> read_service_models(std::string_view text) { return json::read_record<ServiceModels>(text); }

Result<std::vector<std::optional<StructuredAnswer>>> read_answer_list(std::string_view text) {
  return json::read_record<std::vector<std::optional<StructuredAnswer>>>(text);
}

}  // namespace vlm::records
