/*
 * Lists archives and extracts them into a staging folder, on top of the catalogue readers. Listing
 * reads the catalogue once, between two hash checks if a hash was given. Extraction works on a
 * private copy for every kind: a first pass records entries and digests, 7-Zip then extracts into
 * a new folder, and both results must agree before anything is returned. The path-based extraction
 * runs its hash check on a second thread beside that work and joins it before the staging folder
 * is created.
 */
#include "files/archive/listing.hpp"

#include <filesystem>
#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "core/logging/guarded.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/held_directory.hpp"
#include "core/util/program_stop.hpp"
#include "files/archive/intake.hpp"
#include "files/archive/seven_zip.hpp"

namespace vlm::archive {

void to_json(nlohmann::ordered_json& out, const ArchiveListing& listing) {
  out = nlohmann::ordered_json::object();
  out["format"] = std::string(archive_kind_text(listing.format));
  auto entries = nlohmann::ordered_json::array();
  for (const auto& entry : listing.entries) {
    nlohmann::ordered_json e;
    to_json(e, entry);
    entries.push_back(std::move(e));
  }
  out["entries"] = std::move(entries);
  out["total_size"] = listing.total_size;
  // The key is present in every listing, as null when the entries share no root, so readers need
  // not test for it.
  out["stripped_root"] = listing.stripped_root ? nlohmann::ordered_json(*listing.stripped_root) : nlohmann::ordered_json();
}

// Sums the sizes with an overflow check and derives the common root. Folder names get exactly one
// trailing slash first: "pack\" and "pack//" both become "pack/", which tells a folder from a file
// of the same name.
Result<ArchiveListing> finish_archive_listing(ArchiveKind kind, const ArchiveCatalog& catalog) {
  ArchiveListing listing;
  listing.format = kind;
  std::vector<std::string> names;
  names.reserve(catalog.entries.size());
  for (const auto& entry : catalog.entries) {
    if (__builtin_add_overflow(listing.total_size, entry.size, &listing.total_size)) {
      return fail(AppError::unsafe_archive(std::string(kSizeOverflow)));
    }
    if (entry.is_dir) {
      std::string name = entry.path;
      while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
      names.push_back(name + "/");
    } else {
      names.push_back(entry.path);
    }
  }
  listing.stripped_root = archive_common_root(names);
  listing.entries = catalog.entries;
  return listing;
}

namespace {

// ZIP, 7z and tar are catalogued from the file itself, so an expected hash is checked before and
// again after the read. A change that persists to the second check then fails the listing.
Result<ArchiveListing> list_archive(std::string_view path, const std::optional<std::string>& expected,
                                    std::stop_token cancel) {
  auto fd = safe_fs::open_file_read(path);
  if (!fd) return fail(fd.error());
  if (expected) {
    if (auto s = verify_payload_sha256(fd->get(), *expected, cancel); !s) return fail(s.error());
  }
  auto kind = detect_archive_kind(path, fd->get());
  if (!kind) return fail(kind.error());
  auto disk = parent_disk_budget(path);
  if (!disk) return fail(disk.error());
  // No folder is handed over here, unlike the second catalogue in extract_entries, since a listing
  // writes no members.
  auto catalog = new_archive_catalog(std::nullopt, *disk, cancel);
  if (!catalog) return fail(catalog.error());
  if (auto s = open_archive_copy(fd->get(), *kind, *catalog, std::nullopt, expected); !s) return fail(s.error());
  auto listing = finish_archive_listing(*kind, *catalog);
  if (!listing) return listing;
  if (expected) {
    if (auto s = verify_payload_sha256(fd->get(), *expected, cancel); !s) return fail(s.error());
  }
  return listing;
}

}  // namespace

Result<ArchiveListing> list_archive_for_install(std::string_view path, std::string_view expected_sha256,
                                                std::stop_token cancel) {
  return list_archive(path, std::string(expected_sha256), std::move(cancel));
}

Result<ArchiveListing> list_archive_page(std::string_view path, std::stop_token cancel) {
  return list_archive(path, std::nullopt, std::move(cancel));
}

// Without offset and limit the whole listing is returned, with neither total_entries nor
// next_offset. Otherwise the limit defaults to 50 and is held between 1 and 200. With 120 entries
// and offset 100, entries 100 to 119 are returned, and next_offset is null because 150 is past the
// end.
nlohmann::ordered_json archive_listing_page(const ArchiveListing& listing, std::optional<std::uint64_t> offset,
                                            std::optional<std::uint64_t> limit) {
  nlohmann::ordered_json out;
  to_json(out, listing);
  if (!offset && !limit) return out;
  const std::uint64_t count = listing.entries.size();
  const std::uint64_t from = std::min<std::uint64_t>(offset.value_or(0), count);
  const std::uint64_t take = std::clamp<std::uint64_t>(limit.value_or(50), 1, 200);
  auto entries = nlohmann::ordered_json::array();
  for (std::uint64_t i = from; i < count && i < from + take; ++i) {
    nlohmann::ordered_json e;
    to_json(e, listing.entries[static_cast<std::size_t>(i)]);
    entries.push_back(std::move(e));
  }
  // Only the entries are replaced by the page; total_size and stripped_root still describe the
  // whole archive.
  out["entries"] = std::move(entries);
  out["total_entries"] = count;
  const std::uint64_t next = offset.value_or(0) + take;
  out["next_offset"] = next < count ? nlohmann::ordered_json(next) : nlohmann::ordered_json();
  return out;
}

namespace {

// The extraction; `before_staging` is awaited right before the staging folder is created, and
// its failure ends the extraction there.
Result<ExtractionResult> extract_entries(int source, ArchiveKind kind, std::string_view destination,
                                         const std::optional<std::string>& expected_sha256, std::stop_token cancel,
                                         const std::function<Status()>& before_staging) {
  // Held until return, so the copy, the check pass and the extraction run as one unit. Callers
  // must not hold the archive lock already.
  auto lock = acquire_archive_lock(cancel);
  if (!lock) return fail(lock.error());
  auto disk = parent_disk_budget(destination);
  if (!disk) return fail(disk.error());
  // Copied for every kind, not just RAR, so the check pass and 7-Zip work from the same bytes even
  // if the source changes in between.
  auto copy = copy_archive_verified(source, expected_sha256, cancel);
  if (!copy) return fail(copy.error());

  auto check = new_archive_catalog(std::nullopt, *disk, cancel);
  if (!check) return fail(check.error());
  {
    auto copy_fd = safe_fs::open_file_read(copy->copy_path());
    if (!copy_fd) return fail(copy_fd.error());
    if (auto s = read_archive_catalog(copy_fd->get(), kind, *check, RequestedMembers{}, &*copy); !s) return fail(s.error());
  }
  auto listing = finish_archive_listing(kind, *check);
  if (!listing) return fail(listing.error());

  const std::uint64_t records = check->path_index.size();
  std::uint64_t needed = 0;
  // The builtin checks only the addition; the product is computed before it, so the record count
  // is limited first.
  if (records >= (std::uint64_t{1} << 52) ||
      __builtin_add_overflow(listing->total_size, kStagingReservePerPath * records, &needed)) {
    return fail(AppError::unsafe_archive("归档磁盘预算溢出"));
  }
  // Measured anew because the private copy now exists and may occupy the same volume.
  auto room = parent_disk_budget(destination);
  if (!room) return fail(room.error());
  if (*room < needed) return fail(AppError::unsafe_archive("磁盘空间不足，无法创建解压暂存"));
  // Last point before anything is created at the destination. Cancellation is tested again
  // afterwards because the callback may have waited a long time.
  if (auto s = before_staging(); !s) return fail(s.error());
  if (util::job_stopping(cancel)) return fail(AppError::cancelled());

  auto held = safe_fs::create_dir_existing_parent(destination);
  if (!held) return fail(held.error());
  auto identity = safe_fs::held_directory_identity(*held);
  if (!identity) return fail(identity.error());
  StagingFolder staging{identity->second, identity->first};

  // The second catalogue starts empty and is filled from what 7-Zip really extracts, giving an
  // independent result to compare with the first.
  auto extraction = new_archive_catalog(*held, *disk, cancel);
  if (!extraction) return fail(extraction.error());
  if (auto s = run_7zip_extract(*copy, archive_kind_text(kind), check->entries, *extraction); !s) return fail(s.error());

  // Digests are compared index by index, so both passes must deliver them in the same order.
  // Extracted paths are absolute and are cut back first: with staging at /srv/new,
  // /srv/new/a/b.txt is compared as a/b.txt.
  bool same = extraction->entries == check->entries && extraction->digests.size() == check->digests.size();
  for (std::size_t i = 0; same && i < check->digests.size(); ++i) {
    const auto& got = extraction->digests[i];
    const auto& want = check->digests[i];
    const auto relative = std::filesystem::path(got.path).lexically_relative(staging.path);
    same = relative == std::filesystem::path(want.path) && got.sha256 == want.sha256;
  }
  if (!same) return fail(AppError::unsafe_archive("7-Zip 解压结果与预检的文件清单或 SHA-256 不符"));
  // This check uses the source's file position, so no other reader may depend on it at this time.
  if (expected_sha256) {
    if (auto s = verify_payload_sha256(source, *expected_sha256, cancel); !s) return fail(s.error());
  }
  // The destination path must still lead to the folder created above before it is handed to the
  // caller.
  if (auto s = safe_fs::verify_held_directory(*held); !s) return fail(s.error());
  if (util::job_stopping(cancel)) return fail(AppError::cancelled());
  return ExtractionResult{std::move(*listing), std::move(extraction->digests), std::move(staging)};
}

}  // namespace

// Has no separate check to wait for, so its callback succeeds at once. The expected hash is still
// applied, to the copy and later to the source.
Result<ExtractionResult> extract_archive_entries(int source, ArchiveKind kind, std::string_view destination,
                                                 const std::optional<std::string>& expected_sha256, std::stop_token cancel) {
  return extract_entries(source, kind, destination, expected_sha256, std::move(cancel), [] { return Status{}; });
}

Result<StagedArchive> extract_archive_to_staging(std::string_view path, std::string_view destination,
                                                 std::string_view expected_sha256, std::stop_token cancel) {
  auto fd = safe_fs::open_file_read(path);
  if (!fd) return fail(fd.error());
  // The archive's SHA-256 is checked first, as ever; the check runs on a thread of its own beside
  // the copy and the check pass, which read the same file independently, and is awaited before
  // the staging folder is created. Its failure wins over whatever the work beside it found, so
  // the outcome is that of checking first; only the private copy may have been made meanwhile,
  // and it is always removed.
  const int source = fd->get();
  // The future from std::async waits for its thread when destroyed. Being declared after fd it is
  // destroyed first, so no early return can close the descriptor while the thread still reads it.
  auto checked = std::async(std::launch::async, [source, expected = std::string(expected_sha256), cancel] {
    threads::name_this_thread("archive check");
    return run_guarded("archive check", [&] { return verify_payload_sha256_at(source, expected, cancel); });
  });
  std::optional<Status> verdict;
  // A future can be read only once, so the first call stores the verdict and later calls return
  // the stored one.
  const auto settle = [&]() -> Status {
    if (!verdict) verdict = checked.get();
    return *verdict;
  };
  // This may seek and read on the same descriptor while the thread hashes, which works because the
  // thread reads with pread.
  auto kind = detect_archive_kind(path, source);
  if (!kind) {
    if (auto s = settle(); !s) return fail(s.error());
    return fail(kind.error());
  }
  auto result = extract_entries(source, *kind, destination, std::string(expected_sha256), cancel, settle);
  // Needed even after extract_entries, which can fail before it reaches the callback; a hash
  // failure then still takes precedence over that error.
  if (auto s = settle(); !s) return fail(s.error());
  if (!result) return fail(result.error());
  StagedArchive staged{std::move(result->listing), {}, std::move(result->staging)};
  // Turns the digest list into a map from extracted path to SHA-256; the paths are the ones
  // recorded during extraction, below the staging folder.
  for (auto& digest : result->files) staged.files.emplace(std::move(digest.path), std::move(digest.sha256));
  return staged;
}

}  // namespace vlm::archive
