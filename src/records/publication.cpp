/*
 * Reads stored progress texts, writes a snapshot's members into a caller's object and checks a
 * package file against its own text.
 */
#include "records/publication.hpp"

#include <nlohmann/json.hpp>

#include "core/json/members.hpp"
#include "records/member_writers.hpp"
#include "core/json/record.hpp"
#include "core/util/digest.hpp"

namespace vlm::records {
namespace {

template <class E>
Result<E> stored_value(std::string_view text) {
  auto value = json::enum_from_text<E>(text);
  if (!value) return fail(AppError::json(value.error().display()));
  return *value;
}

}  // namespace

Result<PublicationState> read_publication_state(std::string_view text) { return stored_value<PublicationState>(text); }
Result<PublicationPhase> read_publication_phase(std::string_view text) { return stored_value<PublicationPhase>(text); }
Result<PublicationStep> read_publication_step(std::string_view text) { return stored_value<PublicationStep>(text); }

// The object keeps insertion order, so the place of this call among the caller's writes decides
// where the keys stand.
void write_publication_source_fields(nlohmann::ordered_json& object, const PublicationSnapshot& snapshot) {
  json::append_members(object, snapshot);
}

// The size counts bytes, not characters, and the hash is computed only once name and size match.
bool publication_file_holds(const PublicationFile& file, std::string_view name) {
  return file.name == name && file.size == file.text.size() && file.sha256 == util::hex_encode(util::sha256(file.text));
}

}  // namespace vlm::records
