// The publication copy of an adapter package: adapter.json with the public title, the published
// version and the game name written into it (the publisher's formatting kept byte for byte), and
// SKILL.md with the public summary in its front matter and the introduction appended as a
// version 2 display block. The copy is parsed back and compared with what was asked for; the
// source files are never changed. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/adapters/package.hpp"
#include "records/publication.hpp"

namespace vlm::publication_copy {

// What the catalog's readers accept of each file.
inline constexpr std::uint64_t kMaxAdapterCopyBytes = 262144;
inline constexpr std::uint64_t kMaxSkillCopyBytes = 131072;

// The two copies, adapter.json first, or the first refusal: MCP servers declared, a version that
// is not SemVer, listing texts that fail their rules, a missing game name tag, a cover other than
// the adapter's own, source files that no longer are the parsed package (Conflict
// "发布来源和解析时的适配包不一致"), a copy over the catalog's sizes, or a copy that does not parse
// back to what was asked (Invalid "发布副本校验失败").
Result<records::PublicationFiles> build_publication_copy(const adapters::AdapterPackage& package,
                                                         const records::PublicationFiles& source_files,
                                                         const records::PublicationListing& listing,
                                                         std::string_view version);

// adapter.json edited in one pass over its top-level members: "name" and "version" replaced,
// "gameName" filled when the adapter has none (inserted first, indented like the old first
// member, when the member is missing). Everything else stays as written. A text that does not
// start with an object, or has a top-level "mcpServers", is re-serialised instead.
Result<std::string> edit_publication_adapter_json(std::string_view text, const adapters::AdapterPackage& package,
                                                  std::string_view title, std::string_view version, std::string_view label);

// The adapter written anew: two-space pretty JSON, keys in ascending order, with the three values
// set and no "mcpServers".
Result<std::string> reserialize_publication_adapter_json(const adapters::AdapterPackage& package, std::string_view title,
                                                         std::string_view version, std::string_view label);

// SKILL.md without its old display block, the front matter's description replaced by the
// listing's summary, and the listing's description appended as a version 2 block.
Result<std::string> build_publication_skill_copy(const adapters::AdapterPackage& package,
                                                 const records::PublicationListing& listing);

}  // namespace vlm::publication_copy
