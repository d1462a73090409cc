/*
 * Opens a draft or an installed package for publication and hands back its files together with the
 * lock that protects them. Both openers take the lock before reading the folder, compare what they
 * read with what was recorded earlier, and move the lock into the result only when everything
 * agrees. An early failure therefore releases it on return. The last function is a step the
 * header's templates can run on an opened source to turn its texts into a parsed package.
 */
#include "games/plugin_publish/sources.hpp"

#include "core/paths/paths.hpp"
#include "games/adapter_packages/draft_validation.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapters/validate.hpp"
#include "games/plugin_publish/provenance.hpp"
#include "games/plugin_publish/source_files.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::plugin_publish {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotPublishableDraft = "Only a valid committed draft can be published";
constexpr std::string_view kDraftChanged = "Draft changed after validation";
constexpr std::string_view kUnknownOwnership = "Installed package is unverified or has unknown ownership";
constexpr std::string_view kRegistryDiffers = "Installed adapter differs from its registry entry";
// The one registry source value with which an installed package passes the ownership test below.
constexpr std::string_view kExternalSource = "external";

}  // namespace

Result<OpenedSource> open_draft_for_publication(const transaction::TransactionContext& ctx, std::string_view draft_id) {
  auto inspected = adapter_packages::validate_draft_locked(ctx, draft_id);
  if (!inspected) return fail(std::move(inspected.error()));
  if (!inspected->valid || inspected->transaction_status != transaction::kCommitted) {
    return fail(AppError::denied(std::string(kNotPublishableDraft)));
  }
  // Pairs the draft id with the transaction that wrote it, so the lock step below confirms this
  // particular commit of the draft.
  records::PublicationSource source = records::DraftSource{std::string(draft_id), inspected->draft.write_transaction_id};

  auto lock = lock_committed_draft_source(ctx, source);
  if (!lock) return fail(std::move(lock.error()));
  auto files = read_publication_package(ctx.paths, fs::path(inspected->draft.path));
  if (!files) return fail(std::move(files.error()));
  if (!inspected->hashes) return fail(missing_provenance_hashes_error());
  // The inspection's locks were released before this lock was taken, so the files could have
  // changed in between. Comparing hashes of the texts just read with those from the inspection
  // closes that gap.
  if ((*files)[0].sha256 != inspected->hashes->adapter_sha256 || (*files)[1].sha256 != inspected->hashes->skill_sha256) {
    return fail(publication_error_from_text(kDraftChanged));
  }
  // Moving the lock into the result keeps it held until the caller drops the opened source.
  return OpenedSource{std::move(**lock), std::move(source), inspected->draft.slug, std::move(*files)};
}

Result<OpenedSource> open_installed_adapter_for_publication(const transaction::TransactionContext& ctx,
                                                            std::string_view slug) {
  if (auto ok = adapters::validate_adapter_slug(slug); !ok) return fail(std::move(ok.error()));
  // Taken before the registry row is read and kept to the end, so the row, the folder and the
  // deployment are compared under one hold of the lock.
  auto files_lock = storage_location::lock_global_state();
  const fs::path install_dir = adapter_packages::installed_package_dir(ctx.paths, slug);

  // The lambda limits the database lock to this one query; it is released before any file is read.
  auto row = [&] {
    auto locked = ctx.db.lock();
    return query_plugin_row(locked.conn(), slug);
  }();
  if (!row) {
    // A query without a row arrives as a database error with a fixed text. Only that text becomes
    // NotFound; other database errors pass through unchanged.
    if (row.error().kind() == ErrorKind::Db && row.error().text() == db::kNoRowsText) {
      return fail(AppError::not_found("Installed package"));
    }
    return fail(std::move(row.error()));
  }
  // The recorded path must be the folder derived from the slug, since that derived folder is the
  // one read below.
  if (!row->validated || !paths::path_components_equal(fs::path(row->install_path), install_dir) ||
      row->source != kExternalSource) {
    return fail(AppError::denied(std::string(kUnknownOwnership)));
  }

  auto files = read_publication_package(ctx.paths, install_dir);
  if (!files) return fail(std::move(files.error()));
  auto package = adapters::load_adapter_package(slug, (*files)[0].text, (*files)[1].text);
  if (!package) return fail(std::move(package.error()));
  if (row->version != package->adapter.version) return fail(publication_error_from_text(kRegistryDiffers));
  // The version test alone would miss other edits, so the registry's stored JSON is also compared
  // with the adapter parsed from disk.
  auto matches = adapters::parse_adapter_json(row->adapter_json, package->adapter);
  if (!matches) return fail(std::move(matches.error()));
  if (!*matches) return fail(publication_error_from_text(kRegistryDiffers));

  auto deployment = load_plugin_deployment_package(ctx, slug, install_dir, *files);
  if (!deployment) return fail(std::move(deployment.error()));
  records::PublicationSource source = records::InstalledSource{std::string(slug), row->source, std::move(*deployment)};
  return OpenedSource{std::move(files_lock), std::move(source), std::string(slug), std::move(*files)};
}

Result<LoadedPublicationSource> load_publication_package(const records::PublicationSource& source, const std::string& slug,
                                                         const records::PublicationFiles& files) {
  // Relies on the file order set by the package reader: adapter text first, skill text second.
  auto package = adapters::load_adapter_package(slug, files[0].text, files[1].text);
  if (!package) return fail(std::move(package.error()));
  return LoadedPublicationSource{files, std::move(*package), source};
}

}  // namespace vlm::plugin_publish
