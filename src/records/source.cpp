/*
 * Matches a source id exactly against five fixed names and returns a reference to the game
 * identifier stored for it.
 */
#include "records/source.hpp"

namespace vlm::records {

const std::optional<std::string>& SourceGameIds::of(std::string_view source_id) const {
  // Static, so the reference returned for an unmatched id such as "Modrinth" outlives the call.
  static const std::optional<std::string> none;
  if (source_id == "modrinth") return modrinth;
  if (source_id == "thunderstore") return thunderstore;
  if (source_id == "curseforge") return curseforge;
  if (source_id == "nexus") return nexus;
  if (source_id == "oruvo") return oruvo;
  return none;
}

}  // namespace vlm::records
