// Writers of a record's members into an object that a caller builds by hand, under the keys, order
// and absent-value rules of the record's own description (core/json/members.hpp). Pure.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "records/download.hpp"
#include "records/publication.hpp"
#include "records/web_search.hpp"

namespace vlm::records {

// "game_name", "game_id", "project_page", "author_hint" (absent hints as null): the game and
// project hints of a download origin.
void write_origin_game_fields(nlohmann::ordered_json& object, const NativeDownloadIntent& intent);

// "sourceSha256", "credentialBinding", "remoteReleaseId" (null when none) and, only when present,
// "historicalVersionFloor": the source part of a publication preview.
void write_publication_source_fields(nlohmann::ordered_json& object, const PublicationSnapshot& snapshot);

// "first", "row_offset": the page the search script is asked for.
void write_result_page_fields(nlohmann::ordered_json& object, const BingPosition& position);

}  // namespace vlm::records
