// Records of the mod sources: a source's status for one operation, search hits and results,
// versions and version pages, the outcome of a resolve as the front end and the agent see it, and
// the three requests that arrive as command or tool arguments (`SearchQuery`, `ResolveRequest`,
// `VersionListRequest`). Keys are snake_case; an absent optional is written as null. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/describe.hpp"
#include "records/dependency.hpp"
#include "records/download.hpp"

namespace vlm::records {

// The enumerators count from 0, and their order has to stay in step with the name table in
// Enum<SourceState>: MissingKey is 1 and pairs with "missing_key" at index 1. A new state needs
// its text at the same position.
enum class SourceState : std::uint8_t {
  Available,
  MissingKey,
  InvalidKey,
  Unsupported,
  NeedsConfiguration,
  ManualDownload,
  Limited,
  Unavailable
};

struct SourceStatus {
  std::string source_id;
  // A status built without setting this reads as Available, so code that reports a failure has to
  // assign the state itself.
  SourceState state = SourceState::Available;
  std::string message;

  bool operator==(const SourceStatus&) const = default;
};

struct ModSearchHit {
  // Carried by each hit, so hits of several sources can share one list and be matched with the
  // SourceStatus that has the same source_id.
  std::string source_id;
  std::string project_id;
  std::optional<std::string> game_id;
  std::string name;
  std::string summary;
  std::optional<std::string> author;
  std::optional<std::string> homepage_url;
  std::optional<std::string> icon_url;
  // An empty value differs from a count of zero: it is written as null, and operator== treats the
  // two as unequal.
  std::optional<std::uint64_t> downloads;

  bool operator==(const ModSearchHit&) const = default;
};

struct ModSearchResult {
  std::vector<ModSearchHit> mods;
  // Kept apart from the hits so that a source without any can still report its state: an empty
  // `mods` beside a MissingKey status tells more than an empty `mods` alone.
  std::vector<SourceStatus> sources;

  bool operator==(const ModSearchResult&) const = default;
};

enum class ReleaseChannel : std::uint8_t { Release, Beta, Alpha };

struct ModVersion {
  std::string version_id;
  std::string version;
  std::string name;
  // Starts as Release, so a beta or alpha version passes for a full release unless whoever fills
  // the record sets this.
  ReleaseChannel release_channel = ReleaseChannel::Release;
  // Held as plain text, so operator== compares characters: two spellings of the same moment make
  // two versions unequal.
  std::string published_at;
  std::vector<std::string> game_versions;
  std::vector<std::string> loaders;

  bool operator==(const ModVersion&) const = default;
};

struct ModVersionList {
  SourceStatus status;
  std::vector<ModVersion> versions;
  // False unless set, so a list filled without touching it claims that no further versions follow.
  bool has_more = false;

  bool operator==(const ModVersionList&) const = default;
};

// The public view of a recorded resolution.
using DownloadResolution = ResolvedDownload;

// A resolve's outcome as written: the file only as its public view, never its address.
struct ModResolutionView {
  SourceStatus status;
  std::optional<DownloadResolution> download;
  std::optional<std::string> homepage_url;
  // Null: the dependencies are unknown (never written as an empty list).
  std::optional<std::vector<ModDependency>> dependencies;

  // Compares member by member, and for `dependencies` an empty optional is not equal to an
  // optional holding an empty list, so unknown and "has none" stay distinct here too.
  bool operator==(const ModResolutionView&) const = default;
};

// A game identifier per source, under the source ids; any other key is refused.
struct SourceGameIds {
  // A further source needs three matching changes: a member here, a branch in of(), and a field in
  // Record<SourceGameIds>. Without the branch, of() returns none for the id even when the member
  // is filled.
  std::optional<std::string> modrinth;
  std::optional<std::string> thunderstore;
  std::optional<std::string> curseforge;
  std::optional<std::string> nexus;
  std::optional<std::string> oruvo;

  // The entry of a source id, none for an id without one.
  const std::optional<std::string>& of(std::string_view source_id) const;
  bool operator==(const SourceGameIds&) const = default;
};

// The two defaults differ in width because each matches the `limit` member it initializes: 32 bits
// in SearchQuery, 64 bits in VersionListRequest.
inline constexpr std::uint32_t kDefaultSearchLimit = 20;
inline constexpr std::uint64_t kDefaultVersionLimit = 20;

struct SearchQuery {
  std::string query;
  SourceGameIds game_ids;
  std::optional<std::string> game_version;
  std::optional<std::string> loader;
  std::uint32_t offset = 0;
  std::uint32_t limit = kDefaultSearchLimit;
  std::vector<std::string> source_ids;

  bool operator==(const SearchQuery&) const = default;
};

struct ResolveRequest {
  std::string source_id;
  std::string project_id;
  // Empty when the request names no version, which is not the same as holding an empty string.
  std::optional<std::string> version_id;
  std::optional<std::string> game_id;
  std::optional<std::string> game_version;
  std::optional<std::string> loader;

  bool operator==(const ResolveRequest&) const = default;
};

struct VersionListRequest {
  std::string source_id;
  std::string project_id;
  std::optional<std::string> game_id;
  std::optional<std::string> game_version;
  std::optional<std::string> loader;
  std::uint64_t offset = 0;
  std::uint64_t limit = kDefaultVersionLimit;

  bool operator==(const VersionListRequest&) const = default;
};

}  // namespace vlm::records

template <>
struct vlm::json::Enum<vlm::records::SourceState> {
  // Position decides the meaning: index 0 is Available and index 7 is Unavailable. Swapping two
  // texts would still compile but would exchange the two states in the JSON.
  static constexpr std::string_view names[] = {"available",           "missing_key",     "invalid_key", "unsupported",
                                               "needs_configuration", "manual_download", "limited",     "unavailable"};
};
template <>
struct vlm::json::Enum<vlm::records::ReleaseChannel> {
  // Same order as ReleaseChannel, so Beta, with value 1, pairs with "beta".
  static constexpr std::string_view names[] = {"release", "beta", "alpha"};
};

template <>
struct vlm::json::Record<vlm::records::SourceStatus> {
  using T = vlm::records::SourceStatus;
  static constexpr std::string_view name = "SourceStatus";
  // Ties each JSON key to its member. A member added to the struct but not listed here would still
  // be compared by operator==, yet would not reach the JSON.
  static constexpr auto fields = std::tuple{field("source_id", &T::source_id), field("state", &T::state),
                                            field("message", &T::message)};
};

template <>
struct vlm::json::Record<vlm::records::ModSearchHit> {
  using T = vlm::records::ModSearchHit;
  static constexpr std::string_view name = "ModSearchHit";
  static constexpr auto fields = std::tuple{field("source_id", &T::source_id),       field("project_id", &T::project_id),
                                            field("game_id", &T::game_id),           field("name", &T::name),
                                            field("summary", &T::summary),           field("author", &T::author),
                                            field("homepage_url", &T::homepage_url), field("icon_url", &T::icon_url),
                                            field("downloads", &T::downloads)};
};

// The elements of both lists have their own Record specializations, which stand above this one; a
// specialization must be declared before any use that would instantiate the template.
template <>
struct vlm::json::Record<vlm::records::ModSearchResult> {
  using T = vlm::records::ModSearchResult;
  static constexpr std::string_view name = "ModSearchResult";
  static constexpr auto fields = std::tuple{field("mods", &T::mods), field("sources", &T::sources)};
};

template <>
struct vlm::json::Record<vlm::records::ModVersion> {
  using T = vlm::records::ModVersion;
  static constexpr std::string_view name = "ModVersion";
  static constexpr auto fields = std::tuple{field("version_id", &T::version_id),
                                            field("version", &T::version),
                                            field("name", &T::name),
                                            field("release_channel", &T::release_channel),
                                            field("published_at", &T::published_at),
                                            field("game_versions", &T::game_versions),
                                            field("loaders", &T::loaders)};
};

template <>
struct vlm::json::Record<vlm::records::ModVersionList> {
  using T = vlm::records::ModVersionList;
  static constexpr std::string_view name = "ModVersionList";
  static constexpr auto fields = std::tuple{field("status", &T::status), field("versions", &T::versions),
                                            field("has_more", &T::has_more)};
};

template <>
struct vlm::json::Record<vlm::records::ModResolutionView> {
  using T = vlm::records::ModResolutionView;
  // The record name leaves out the "View" of the C++ type, so the two have to be searched for
  // separately.
  static constexpr std::string_view name = "ModResolution";
  static constexpr auto fields = std::tuple{field("status", &T::status), field("download", &T::download),
                                            field("homepage_url", &T::homepage_url),
                                            field("dependencies", &T::dependencies)};
};

template <>
struct vlm::json::Record<vlm::records::SourceGameIds> {
  using T = vlm::records::SourceGameIds;
  // Declares no `unknown` member, in contrast to the snapshot records, which set
  // UnknownKeys::Skip; adding that setting here would let a misspelled source id pass unnoticed.
  static constexpr std::string_view name = "SourceGameIds";
  // An exception to writing absent optionals as null: with only `modrinth` set, the object holds
  // that one key, and with nothing set it holds none.
  static constexpr auto fields = std::tuple{
      field("modrinth", &T::modrinth).omit_if_none(), field("thunderstore", &T::thunderstore).omit_if_none(),
      field("curseforge", &T::curseforge).omit_if_none(), field("nexus", &T::nexus).omit_if_none(),
      field("oruvo", &T::oruvo).omit_if_none()};
};

template <>
struct vlm::json::Record<vlm::records::SearchQuery> {
  using T = vlm::records::SearchQuery;
  static constexpr std::string_view name = "SearchQuery";
  // Without "game_ids" the query has five empty entries, so of() yields none for every source id.
  // A missing "source_ids" likewise gives an empty list, which later code can't tell from one sent
  // empty.
  static constexpr auto fields = std::tuple{field("query", &T::query).default_if_absent(),
                                            field("game_ids", &T::game_ids).default_if_absent(),
                                            field("game_version", &T::game_version),
                                            field("loader", &T::loader),
                                            field("offset", &T::offset).default_if_absent(),
                                            field("limit", &T::limit).default_if_absent(),
                                            field("source_ids", &T::source_ids).default_if_absent()};
};

template <>
struct vlm::json::Record<vlm::records::ResolveRequest> {
  using T = vlm::records::ResolveRequest;
  static constexpr std::string_view name = "ResolveRequest";
  // A missing "source_id" or "project_id" is read as empty text instead of failing the read, so
  // code that handles the request has to expect empty values in both.
  static constexpr auto fields = std::tuple{field("source_id", &T::source_id).default_if_absent(),
                                            field("project_id", &T::project_id).default_if_absent(),
                                            field("version_id", &T::version_id),
                                            field("game_id", &T::game_id),
                                            field("game_version", &T::game_version),
                                            field("loader", &T::loader)};
};

template <>
struct vlm::json::Record<vlm::records::VersionListRequest> {
  using T = vlm::records::VersionListRequest;
  static constexpr std::string_view name = "VersionListRequest";
  // Unlike in ResolveRequest, "source_id" and "project_id" carry no default_if_absent() here; just
  // the paging values "offset" and "limit" do.
  static constexpr auto fields = std::tuple{field("source_id", &T::source_id),
                                            field("project_id", &T::project_id),
                                            field("game_id", &T::game_id),
                                            field("game_version", &T::game_version),
                                            field("loader", &T::loader),
                                            field("offset", &T::offset).default_if_absent(),
                                            field("limit", &T::limit).default_if_absent()};
};
