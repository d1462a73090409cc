// The download origin of an install as its metadata_json records it (the member "downloadOrigin",
// an object or the array of its four texts), in the SQL expressions that the installs' indexes and
// the queries that use them share: an index on an expression serves only a query that spells the
// expression the same way. Each expression reads the column `metadata_json` of the row at hand
// and assumes json_valid(metadata_json).
#pragma once

#define VLM_ORIGIN_MEMBER_SQL(key, index)                                                             \
  "(CASE json_type(metadata_json,'$.downloadOrigin') WHEN 'object' THEN json_extract(metadata_json,"  \
  "'$.downloadOrigin." key "') WHEN 'array' THEN json_extract(metadata_json,'$.downloadOrigin[" index \
  "]') "                                                                                              \
  "END)"
#define VLM_ORIGIN_SOURCE_SQL VLM_ORIGIN_MEMBER_SQL("sourceId", "1")
#define VLM_ORIGIN_PROJECT_SQL VLM_ORIGIN_MEMBER_SQL("projectId", "2")

// A Nexus origin whose project may not be "<domain>/<positive decimal id>": a record from before
// game domains were kept, which the duplicate check compares by its number alone. Every
// unreliable origin is one of these; a few reliable ones (an id of twenty digits) are too.
#define VLM_ORIGIN_LEGACY_NEXUS_SQL                                                                                        \
  "(" VLM_ORIGIN_SOURCE_SQL "='nexus' AND NOT (instr(" VLM_ORIGIN_PROJECT_SQL ",'/')>1 AND substr(" VLM_ORIGIN_PROJECT_SQL \
  ",instr(" VLM_ORIGIN_PROJECT_SQL ",'/')+1) GLOB '[1-9]*' AND substr(" VLM_ORIGIN_PROJECT_SQL                             \
  ",instr(" VLM_ORIGIN_PROJECT_SQL ",'/')+1) NOT GLOB '*[^0-9]*' AND length(substr(" VLM_ORIGIN_PROJECT_SQL                \
  ",instr(" VLM_ORIGIN_PROJECT_SQL ",'/')+1))<=19))"
