#include "web/download_tasks/artifact_lookup.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "web/download_tasks/classification.hpp"

namespace vlm::download_tasks {
namespace {

// Paths compare by their components, so "a//b" and "a/b" name one file.
bool same_path_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::filesystem::path(*a) == std::filesystem::path(*b);
}

bool same_artifact(const download::DownloadArtifact& a, const download::DownloadArtifact& b) {
  return a.id == b.id && a.path == b.path && a.filename == b.filename && a.size == b.size && a.sha256 == b.sha256 &&
         a.sha512 == b.sha512 && a.integrity_verified == b.integrity_verified && a.requires_review == b.requires_review &&
         a.auto_install_allowed == b.auto_install_allowed && a.warnings == b.warnings;
}

bool same_row(const ReceiptRow& a, const ReceiptRow& b) {
  return same_artifact(a.receipt.artifact, b.receipt.artifact) && a.receipt.project_page == b.receipt.project_page &&
         same_path_text(a.receipt.transport_path, b.receipt.transport_path) &&
         a.receipt.native_library_intent == b.receipt.native_library_intent && a.source_id == b.source_id &&
         a.project_id == b.project_id && a.version_id == b.version_id && a.name == b.name && a.version == b.version &&
         a.created_at == b.created_at;
}

// A page that no longer passes the project-page rule keeps its stored text: normalising must not
// make two different records equal by dropping what they disagree on.
void normalize_page(std::optional<std::string>& page) {
  if (!page) return;
  if (auto canonical = normalize_project_page(*page)) page = std::move(*canonical);
}

ReceiptRow normalized(ReceiptRow row) {
  normalize_page(row.receipt.project_page);
  if (row.receipt.native_library_intent) normalize_page(row.receipt.native_library_intent->project_page);
  return row;
}

AppError mismatch() { return AppError::conflict(std::string(kReceiptMismatchText)); }

}  // namespace

Result<ReceiptRow> validate_download_receipt(const db::ManagerDb& db, const ReceiptRow& receipt) {
  auto stored = read_download_artifact(db, receipt.receipt.artifact.id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return fail(mismatch());
  auto by_path = find_download_artifact_by_path(db, (*stored)->receipt.artifact.path);
  if (!by_path) return fail(std::move(by_path.error()));
  if (!*by_path || !same_row(**by_path, **stored)) return fail(mismatch());
  if (same_row(**stored, receipt)) return std::move(**stored);
  // The reader hands out the page normalised; a receipt made before it did carries the stored form.
  if (same_row(normalized(**stored), normalized(receipt))) return std::move(**stored);
  return fail(mismatch());
}

}  // namespace vlm::download_tasks
