#include "records/file_plan.hpp"

#include "json/record.hpp"

namespace vlm::records {

Result<FilePlan> read_file_plan(std::string_view text) { return json::read_record<FilePlan>(text); }

std::string write_file_plan(const FilePlan& plan) { return json::write(plan); }

}  // namespace vlm::records
