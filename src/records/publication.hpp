// Records of publishing an adapter package to the maker platform: where the package comes from
// (`PublicationSource`) and where it goes (`PublicationTarget`), its files and listing, the preview
// the user consents to (the adapter publication's `PublicationPreview` and the manager plug-in
// publication's own twelve-key preview, `ManagerPublicationPreview`), the publication `Snapshot`
// (here `PublicationSnapshot`, not the snapshot of game folders), the platform's answer
// (`PublishedPlugin`, `Receipt`), the manager publication as the front end sees it
// (`PublicationRecord`), the model's listing `Reply`, the upload `Safety` report and the
// stored progress values. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"

namespace vlm::records {

// Stored progress of an upload sequence (columns state, phase and last_step).
enum class PublicationState : std::uint8_t { Intended, Pending, Unknown, Completed, Error };
enum class PublicationPhase : std::uint8_t {
  Prepared,
  CreateUploadPending,
  UploadCreated,
  StartUploadPending,
  UploadStarted,
  PartPutPending,
  PartUploaded,
  CompleteUploadPending,
  AwaitingScan,
  UploadReady,
  PublishWorkPending,
  Completed
};
enum class PublicationStep : std::uint8_t { CreateUpload, StartUpload, PutPart, CompleteUpload, PublishWork };

// A stored text is one of the value names exactly; anything else is a Json error naming them all.
Result<PublicationState> read_publication_state(std::string_view text);
Result<PublicationPhase> read_publication_phase(std::string_view text);
Result<PublicationStep> read_publication_step(std::string_view text);

// The scan and review state of an uploaded file. Undeclared keys are skipped.
struct Safety {
  bool blocked = false;
  bool manually_reviewed = false;
  std::string scan_state;
  std::string verdict;
  std::string vt_state;
  std::string vt_verdict;

  bool operator==(const Safety&) const = default;
};

struct DraftSource {
  std::string draft_id;
  std::string write_transaction_id;  // the committed transaction that wrote the draft

  bool operator==(const DraftSource&) const = default;
};
struct InstalledSource {
  std::string slug;
  std::string source;
  std::optional<std::string> deployment_transaction_id;  // null when none

  bool operator==(const InstalledSource&) const = default;
};
// Tagged by "kind": "draft" or "installed". Read from an object only; a variant's undeclared key is
// refused.
using PublicationSource = std::variant<DraftSource, InstalledSource>;

struct FirstTarget {
  bool operator==(const FirstTarget&) const = default;
};
struct ReleaseTarget {
  std::int64_t plugin_id = 0;

  bool operator==(const ReleaseTarget&) const = default;
};
// Tagged by "kind": "first" (a new plug-in) or "release" of the plug-in `pluginId`. Read from an
// object only.
using PublicationTarget = std::variant<FirstTarget, ReleaseTarget>;

// One package file: "adapter.json" or "SKILL.md" with its UTF-8 length, SHA-256 and text.
struct PublicationFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string text;

  bool operator==(const PublicationFile&) const = default;
};

// True when the file is named `name` and its size and SHA-256 (lower-case hex) are those of its
// text.
bool publication_file_holds(const PublicationFile& file, std::string_view name);

// The adapter.json copy first, then the SKILL.md copy.
using PublicationFiles = std::array<PublicationFile, 2>;

struct PublicationListing {
  std::string title;
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  std::string cover_png;                 // the older inline cover; left out when empty
  std::optional<std::string> cover_url;  // left out when none

  bool operator==(const PublicationListing&) const = default;
};

// The adapter package publication's package.
struct PublicPackage {
  std::optional<std::string> draft_id;  // null when none
  std::string slug;
  std::string version;
  std::string title;
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::int64_t> game_ids;
  PublicationFiles files;
  std::string archive_name;
  std::string archive_sha256;
  std::uint64_t archive_size = 0;
  std::string content_type;
  std::string work_status;
  std::string destination;

  bool operator==(const PublicPackage&) const = default;
};

// The adapter package publication's preview (preview_json of plugin_publications). Its consent
// digest is taken over the compact text of `source` then `package`, so the written form must
// never change.
struct PublicationPreview {
  PublicPackage package;
  PublicationSource source;
  std::string digest;

  bool operator==(const PublicationPreview&) const = default;
};

// The state captured with a manager publication preview.
struct PublicationSnapshot {
  std::array<std::string, 2> source_sha256;  // adapter.json, then SKILL.md
  std::string credential_binding;
  std::optional<std::int64_t> remote_release_id;        // null when none
  std::optional<std::string> historical_version_floor;  // left out when none

  bool operator==(const PublicationSnapshot&) const = default;
};

// The manager plug-in publication's preview (preview_json of manager_publications); not the
// three-key PublicationPreview above, though its texts name it the same.
struct ManagerPublicationPreview {
  PublicationSource source;
  PublicationTarget target;
  std::string slug;
  std::string version;
  std::vector<std::string> tags;
  PublicationFiles files;
  std::string destination;
  std::string digest;
  std::optional<PublicationListing> listing;
  std::optional<std::string> original_version;
  std::optional<std::string> remote_version;
  std::optional<PublicationSnapshot> snapshot;

  bool operator==(const ManagerPublicationPreview&) const = default;
};

// The plug-in as the platform reports it (remote_json of manager_publications). Undeclared keys
// are skipped.
struct PublishedPlugin {
  std::int64_t id = 0;
  std::int64_t release_id = 0;
  std::string slug;
  std::string version;
  std::vector<std::string> tags;
  bool hidden = false;
  std::string name;
  std::string reason;

  bool operator==(const PublishedPlugin&) const = default;
};

// One manager plug-in publication (a row of manager_publications) as the front end receives it.
// Every key is written, a none as null; reading takes an absent optional as none and refuses keys
// it does not declare.
struct PublicationRecord {
  std::string id;  // "manager_publish_" and 32 lower-case hexadecimal digits
  ManagerPublicationPreview preview;
  std::optional<std::string> approved_digest;  // none before approval
  PublicationState state = PublicationState::Intended;
  std::optional<PublishedPlugin> remote;  // the platform's answer, once completed
  std::string created_at;
  std::string updated_at;

  bool operator==(const PublicationRecord&) const = default;
};

// A page of the account's own manager plug-ins as the platform lists them. Read only; undeclared
// keys are skipped; the one-element array [items] reads the same.
struct Page {
  std::vector<PublishedPlugin> items;

  bool operator==(const Page&) const = default;
};

// The stored texts of one own manager plug-in on the platform. Read only; every key required,
// nothing else accepted; the array [adapter, skill, tags] reads the same.
struct OwnPluginTexts {
  std::string adapter;
  std::string skill;
  std::vector<std::string> tags;

  bool operator==(const OwnPluginTexts&) const = default;
};

// The platform's publication receipt. Read only; undeclared keys are skipped.
struct Receipt {
  PublishedPlugin plugin;

  bool operator==(const Receipt&) const = default;
};

// The model's listing texts for a manager publication. Refuses other keys.
struct Reply {
  std::string title;
  std::string summary;
  std::string description;
  std::vector<std::string> tags;

  bool operator==(const Reply&) const = default;
};

// Runs the step over the package a source names: a draft by its id, an installed package by its
// slug; the loader's result or failure is the step's.
template <class OnDraft, class OnInstalled>
auto reach_publication_source(const PublicationSource& source, OnDraft&& on_draft, OnInstalled&& on_installed) {
  if (const auto* draft = std::get_if<DraftSource>(&source)) return std::forward<OnDraft>(on_draft)(draft->draft_id);
  return std::forward<OnInstalled>(on_installed)(std::get<InstalledSource>(source).slug);
}

}  // namespace vlm::records

template <>
struct vlm::json::Enum<vlm::records::PublicationState> {
  static constexpr std::string_view names[] = {"intended", "pending", "unknown", "completed", "error"};
};
template <>
struct vlm::json::Enum<vlm::records::PublicationPhase> {
  static constexpr std::string_view names[] = {
      "prepared",     "createUploadPending",   "uploadCreated", "startUploadPending", "uploadStarted",      "partPutPending",
      "partUploaded", "completeUploadPending", "awaitingScan",  "uploadReady",        "publishWorkPending", "completed"};
};
template <>
struct vlm::json::Enum<vlm::records::PublicationStep> {
  static constexpr std::string_view names[] = {"createUpload", "startUpload", "putPart", "completeUpload", "publishWork"};
};

template <>
struct vlm::json::Record<vlm::records::Safety> {
  using T = vlm::records::Safety;
  static constexpr std::string_view name = "Safety";
  static constexpr auto fields = std::tuple{
      field("blocked", &T::blocked),       field("manually_reviewed", &T::manually_reviewed),
      field("scan_state", &T::scan_state), field("verdict", &T::verdict),
      field("vt_state", &T::vt_state),     field("vt_verdict", &T::vt_verdict)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::DraftSource> {
  using T = vlm::records::DraftSource;
  static constexpr std::string_view name = "Draft";
  static constexpr std::string_view expecting = "struct variant PublicationSource::Draft";
  static constexpr auto fields = std::tuple{field("draftId", &T::draft_id),
                                            field("writeTransactionId", &T::write_transaction_id)};
};
template <>
struct vlm::json::Record<vlm::records::InstalledSource> {
  using T = vlm::records::InstalledSource;
  static constexpr std::string_view name = "Installed";
  static constexpr std::string_view expecting = "struct variant PublicationSource::Installed";
  static constexpr auto fields = std::tuple{field("slug", &T::slug), field("source", &T::source),
                                            field("deploymentTransactionId", &T::deployment_transaction_id)};
};
template <>
struct vlm::json::TaggedUnion<vlm::records::PublicationSource> {
  static constexpr std::string_view name = "PublicationSource";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view names[] = {"draft", "installed"};
  static constexpr bool array_form = false;
};

template <>
struct vlm::json::Record<vlm::records::FirstTarget> {
  static constexpr std::string_view name = "First";
  static constexpr std::string_view expecting = "struct variant PublicationTarget::First";
  static constexpr auto fields = std::tuple{};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
template <>
struct vlm::json::Record<vlm::records::ReleaseTarget> {
  using T = vlm::records::ReleaseTarget;
  static constexpr std::string_view name = "Release";
  static constexpr std::string_view expecting = "struct variant PublicationTarget::Release";
  static constexpr auto fields = std::tuple{field("pluginId", &T::plugin_id)};
};
template <>
struct vlm::json::TaggedUnion<vlm::records::PublicationTarget> {
  static constexpr std::string_view name = "PublicationTarget";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view names[] = {"first", "release"};
  static constexpr bool array_form = false;
};

template <>
struct vlm::json::Record<vlm::records::PublicationFile> {
  using T = vlm::records::PublicationFile;
  static constexpr std::string_view name = "PublicationFile";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("size", &T::size), field("sha256", &T::sha256),
                                            field("text", &T::text)};
};

template <>
struct vlm::json::Record<vlm::records::PublicationListing> {
  using T = vlm::records::PublicationListing;
  static constexpr std::string_view name = "PublicationListing";
  static constexpr auto fields = std::tuple{field("title", &T::title),
                                            field("summary", &T::summary),
                                            field("description", &T::description),
                                            field("tags", &T::tags),
                                            field("coverPng", &T::cover_png).default_if_absent().omit_if_empty(),
                                            field("coverUrl", &T::cover_url).default_if_absent().omit_if_none()};
};

template <>
struct vlm::json::Record<vlm::records::PublicPackage> {
  using T = vlm::records::PublicPackage;
  static constexpr std::string_view name = "PublicPackage";
  static constexpr auto fields = std::tuple{field("draftId", &T::draft_id),
                                            field("slug", &T::slug),
                                            field("version", &T::version),
                                            field("title", &T::title),
                                            field("summary", &T::summary),
                                            field("description", &T::description),
                                            field("tags", &T::tags),
                                            field("gameIds", &T::game_ids),
                                            field("files", &T::files),
                                            field("archiveName", &T::archive_name),
                                            field("archiveSha256", &T::archive_sha256),
                                            field("archiveSize", &T::archive_size),
                                            field("contentType", &T::content_type),
                                            field("workStatus", &T::work_status),
                                            field("destination", &T::destination)};
};

template <>
struct vlm::json::Record<vlm::records::PublicationPreview> {
  using T = vlm::records::PublicationPreview;
  static constexpr std::string_view name = "PublicationPreview";
  static constexpr auto fields = std::tuple{field("package", &T::package), field("source", &T::source),
                                            field("digest", &T::digest)};
};

template <>
struct vlm::json::Record<vlm::records::PublicationSnapshot> {
  using T = vlm::records::PublicationSnapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::tuple{
      field("sourceSha256", &T::source_sha256), field("credentialBinding", &T::credential_binding),
      field("remoteReleaseId", &T::remote_release_id),
      field("historicalVersionFloor", &T::historical_version_floor).default_if_absent().omit_if_none()};
};

template <>
struct vlm::json::Record<vlm::records::ManagerPublicationPreview> {
  using T = vlm::records::ManagerPublicationPreview;
  static constexpr std::string_view name = "PublicationPreview";
  static constexpr auto fields = std::tuple{
      field("source", &T::source),
      field("target", &T::target),
      field("slug", &T::slug),
      field("version", &T::version),
      field("tags", &T::tags),
      field("files", &T::files),
      field("destination", &T::destination),
      field("digest", &T::digest),
      field("listing", &T::listing).default_if_absent().omit_if_none(),
      field("originalVersion", &T::original_version).default_if_absent().omit_if_none(),
      field("remoteVersion", &T::remote_version).default_if_absent().omit_if_none(),
      field("snapshot", &T::snapshot).default_if_absent().omit_if_none()};
};

template <>
struct vlm::json::Record<vlm::records::PublishedPlugin> {
  using T = vlm::records::PublishedPlugin;
  static constexpr std::string_view name = "PublishedPlugin";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("releaseId", &T::release_id),
                                            field("slug", &T::slug),
                                            field("version", &T::version),
                                            field("tags", &T::tags),
                                            field("hidden", &T::hidden),
                                            field("name", &T::name).default_if_absent(),
                                            field("reason", &T::reason).default_if_absent()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::PublicationRecord> {
  using T = vlm::records::PublicationRecord;
  static constexpr std::string_view name = "PublicationRecord";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("preview", &T::preview),
                                            field("approvedDigest", &T::approved_digest),
                                            field("state", &T::state),
                                            field("remote", &T::remote),
                                            field("createdAt", &T::created_at),
                                            field("updatedAt", &T::updated_at)};
};

template <>
struct vlm::json::Record<vlm::records::Page> {
  using T = vlm::records::Page;
  static constexpr std::string_view name = "Page";
  static constexpr auto fields = std::tuple{field("items", &T::items)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::OwnPluginTexts> {
  using T = vlm::records::OwnPluginTexts;
  static constexpr std::string_view name = "OwnPluginTexts";
  static constexpr auto fields = std::tuple{field("adapter", &T::adapter), field("skill", &T::skill),
                                            field("tags", &T::tags)};
};

template <>
struct vlm::json::Record<vlm::records::Receipt> {
  using T = vlm::records::Receipt;
  static constexpr std::string_view name = "Receipt";
  static constexpr auto fields = std::tuple{field("plugin", &T::plugin)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::Reply> {
  using T = vlm::records::Reply;
  static constexpr std::string_view name = "Reply";
  static constexpr auto fields = std::tuple{field("title", &T::title), field("summary", &T::summary),
                                            field("description", &T::description), field("tags", &T::tags)};
};
