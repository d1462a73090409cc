/*
 * Turns one library entry's payload into a verified listing, with a README excerpt and a FOMOD
 * preview when the caller wants them. With either wanted, a first listing chooses which members to
 * keep; the payload is then opened once, and the archive is read through that handle between two
 * SHA-256 checks. The caps are settled before that read, so the archive layer receives the
 * complete request in a single pass. Afterwards the path, the retained members and the first
 * listing are compared with what was read, and the result is filled only when they agree.
 */
#include "mods/install_library/archive_inspection.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "files/archive/catalog.hpp"
#include "files/archive/intake.hpp"
#include "files/archive/listing.hpp"
#include "mods/fomod/config.hpp"

namespace vlm::install_library {

namespace {

constexpr std::string_view kNoInstallableFilesText = "归档中没有可安装的文件";
constexpr std::string_view kOverBudgetText = "归档预览超过保留字节预算";
constexpr std::string_view kMissingMemberText = "归档缺少请求的普通文件成员";
constexpr std::string_view kChangedText = "模组库归档在预览期间变化";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Lower case on purpose: pick_readme_member lowers the ASCII letters of a file name before it
// looks here, so an entry with a capital would never match.
constexpr std::string_view kReadmeNames[] = {"readme", "readme.md", "readme.txt", "readme.markdown"};

#ifdef VLM_TEST_BUILD
// Guards g_listed_hook, which the test setter writes and run_listed_hook reads.
std::mutex g_hook_mutex;
std::function<void()> g_listed_hook;

// Copies the hook under the lock and calls the copy after the lock is released, so a hook that
// calls the setter itself does not deadlock on the mutex.
void run_listed_hook() {
  std::function<void()> hook;
  {
    const std::lock_guard lock(g_hook_mutex);
    hook = g_listed_hook;
  }
  if (hook) hook();
}
#else
void run_listed_hook() {}
#endif

// Shared by the two signs of a changed payload: the path names another file object, or the two
// catalogues differ.
AppError changed_error() { return AppError::conflict(std::string(kChangedText)); }

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Splits at each '/' and keeps empty parts, so the result has one element more than the path has
// slashes: "docs/readme.md" gives two and an empty path gives one empty part. The views point into
// the caller's text and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Length of the UTF-8 sequence a lead byte opens, 0 for a byte that opens none.
std::size_t sequence_length(unsigned char lead) {
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so neither
  // opens a sequence. ASCII gives 0 as well, since a single byte cannot be left incomplete.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// A member cut at its cap may end inside a character; only that one fault is forgiven.
std::optional<std::string_view> valid_text_prefix(std::string_view text, bool truncated) {
  if (util::is_valid_utf8(text)) return text;
  if (!truncated) return std::nullopt;
  // The longest UTF-8 sequence has four bytes, so a cut leaves at most three of them behind. For
  // "ab" followed by E4 BD, cut 1 sees BD, which opens nothing; cut 2 sees E4, which needs three
  // bytes and has two, so "ab" is returned.
  for (std::size_t cut = 1; cut <= 3 && cut <= text.size(); ++cut) {
    const std::string_view tail = text.substr(text.size() - cut);
    const std::size_t need = sequence_length(static_cast<unsigned char>(tail.front()));
    // Skips bytes that open no sequence (0) and sequences already complete within the tail;
    // neither is explained by a cut at the cap.
    if (need <= cut) continue;
    const bool continuation = std::all_of(tail.begin() + 1, tail.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; });
    if (!continuation) continue;
    const std::string_view prefix = text.substr(0, text.size() - cut);
    // The rest must be valid on its own, so a bad byte earlier in the text still rejects the whole
    // excerpt.
    if (util::is_valid_utf8(prefix)) return prefix;
  }
  return std::nullopt;
}

// Gives nothing, rather than an error, for a path or text that is not UTF-8, for text with a NUL
// and for text of white space alone, so a bad README never fails the inspection. The truncated
// flag is passed on to tell the reader that the excerpt is cut.
std::optional<records::ReadmeExcerpt> readme_excerpt(const std::string& path, const archive::RetainedMember& member) {
  if (!util::is_valid_utf8(path)) return std::nullopt;
  std::string_view text = member.content;
  // The mark is dropped before the blank check and the copy, so it neither counts as content nor
  // appears in the excerpt.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  const auto valid = valid_text_prefix(text, member.truncated);
  if (!valid || valid->find('\0') != std::string_view::npos || util::trim_white_space(*valid).empty()) {
    return std::nullopt;
  }
  return records::ReadmeExcerpt{archive::normalize_entry_path(path), std::string(*valid), member.truncated};
}

// Looks the configuration up under the same string it was requested by; the normalised path is for
// the parser only. Failures are returned as a Result that the caller stores in the inspection
// instead of ending it.
Result<fomod::FomodPreview> fomod_preview(const archive::ArchiveCatalog& catalog, const std::string& config,
                                          const installs::MemberPaths& members, const LibraryInstallEntry& entry) {
  const auto found = catalog.retained_members.find(config);
  if (found == catalog.retained_members.end()) {
    return fail(AppError::invalid(std::string(fomod::kConfigUnreadableText)));
  }
  // Unlike a README, a cut configuration is refused whole, because part of an XML document cannot
  // be parsed into a faithful set of choices.
  if (found->second.truncated) return fail(AppError::invalid(std::string(fomod::kConfigTooLargeText)));
  const std::vector<std::string> files(members.begin(), members.end());
  return fomod::parse_fomod_config_checked(found->second.content, archive::normalize_entry_path(config), files,
                                           entry.payload_path.native(), entry.sha256);
}

// Compares position by position, so the same entries in another order count as a change. Content
// is not looked at here; the SHA-256 checks of the payload cover it.
bool same_catalogue(const std::vector<archive::ArchiveEntry>& a, const std::vector<archive::ArchiveEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path || a[i].size != b[i].size || a[i].compressed_size != b[i].compressed_size ||
        a[i].is_dir != b[i].is_dir) {
      return false;
    }
  }
  return true;
}

}  // namespace

#ifdef VLM_TEST_BUILD
void set_inspection_listed_hook_for_tests(std::function<void()> hook) {
  const std::lock_guard lock(g_hook_mutex);
  g_listed_hook = std::move(hook);
}
#endif

Result<installs::MemberPaths> index_installable_members(const std::vector<archive::ArchiveEntry>& entries) {
  installs::MemberPaths members;
  for (const auto& entry : entries) {
    if (entry.is_dir) continue;
    // The same normalisation serves both the first listing and the final catalogue, so member
    // names agree between them. One path that fails validation refuses the whole archive instead
    // of being skipped.
    auto normalised = paths::validate_relative_path_text({}, archive::normalize_entry_path(entry.path));
    if (!normalised) return fail(std::move(normalised.error()));
    members.insert(normalised->generic_string());
  }
  if (members.empty()) return fail(AppError::invalid(std::string(kNoInstallableFilesText)));
  return members;
}

std::optional<std::string> pick_readme_member(const installs::MemberPaths& members) {
  std::optional<std::string> best;
  // Views into the strings held by `members`, which outlives this function's loop; `best` is a
  // copy because it is returned.
  std::vector<std::string_view> best_parts;
  for (const auto& member : members) {
    if (!util::is_valid_utf8(member)) continue;
    const std::string name = util::ascii_lowercase(file_name_of(member));
    if (std::find(std::begin(kReadmeNames), std::end(kReadmeNames), name) == std::end(kReadmeNames)) continue;
    auto parts = components(member);
    // Depth decides first, then the components one by one, which is not plain string order:
    // "a/readme" beats "a-b/readme" because "a" sorts before "a-b", though '-' sorts before '/' in
    // the full text.
    if (!best || parts.size() < best_parts.size() || (parts.size() == best_parts.size() && parts < best_parts)) {
      best = member;
      best_parts = std::move(parts);
    }
  }
  return best;
}

Result<LibraryArchiveInspection> inspect_library_archive(const LibraryInstallEntry& entry, bool want_readme, bool want_fomod,
                                                         std::stop_token cancel) {
  const std::string payload = entry.payload_path.native();
  // Stays empty when neither README nor FOMOD is wanted; the members are then indexed from the
  // final catalogue and there is nothing to compare it with.
  std::optional<archive::ArchiveListing> first_listing;
  std::optional<installs::MemberPaths> members;
  std::optional<std::string> readme_member;
  std::optional<std::string> config_member;
  std::optional<Result<fomod::FomodPreview>> fomod_outcome;
  if (want_readme || want_fomod) {
    auto listed = archive::list_archive_for_install(payload, entry.sha256, cancel);
    if (!listed) return fail(std::move(listed.error()));
    auto indexed = index_installable_members(listed->entries);
    if (!indexed) return fail(std::move(indexed.error()));
    first_listing = std::move(*listed);
    members = std::move(*indexed);
    if (want_readme) readme_member = pick_readme_member(*members);
    if (want_fomod && has_fomod_hint(*members)) {
      const std::vector<std::string> files(members->begin(), members->end());
      auto located = fomod::locate_fomod_config(files);
      if (located) {
        config_member = std::move(*located);
      } else {
        // A configuration that cannot be located is an answer about FOMOD, not about the archive,
        // so it is kept for the result and the inspection goes on. config_member stays empty, so
        // the later preview step cannot overwrite this error.
        fomod_outcome = fail(std::move(located.error()));
      }
    }
  }
  run_listed_hook();

  archive::RequestedMembers requested;
  std::uint64_t total = 0;
  const auto request = [&](const std::optional<std::string>& member, std::uint64_t cap) -> Status {
    if (!member) return {};
    // A new slot starts at zero. If a member is asked for twice it keeps the larger cap, and only
    // the increase is added to the total.
    auto& slot = requested[*member];
    const std::uint64_t before = slot;
    slot = std::max(slot, cap);
    if (__builtin_add_overflow(total, slot - before, &total)) {
      return fail(AppError::unsafe_archive(std::string(kOverBudgetText)));
    }
    return {};
  };
  if (auto ok = request(readme_member, kReadmeCap); !ok) return fail(std::move(ok.error()));
  if (auto ok = request(config_member, kFomodConfigCap); !ok) return fail(std::move(ok.error()));
  // Both members together ask for 32,768 + 262,145 = 294,913 bytes, which fits in
  // kMaxRequestedBytes (524,288); the check keeps that true if caps or requests grow.
  if (requested.size() > kMaxRequestedMembers || total > kMaxRequestedBytes) {
    return fail(AppError::unsafe_archive(std::string(kOverBudgetText)));
  }

  auto file = safe_fs::open_file_read(payload);
  if (!file) return fail(std::move(file.error()));
  // Taken from the open handle, not the path, so it names the file that is really read and can be
  // compared with the path afterwards.
  auto identity = safe_fs::query_regular_file_identity(file->get(), payload);
  if (!identity) return fail(std::move(identity.error()));
  if (auto ok = archive::verify_payload_sha256(file->get(), entry.sha256, cancel); !ok) return fail(std::move(ok.error()));
  auto kind = archive::detect_archive_kind(payload, file->get());
  if (!kind) return fail(std::move(kind.error()));
  auto budget = archive::available_disk_budget(payload);
  if (!budget) return fail(std::move(budget.error()));
  auto catalog = archive::new_archive_catalog(std::nullopt, *budget, cancel);
  if (!catalog) return fail(std::move(catalog.error()));
  // An empty request still makes the archive layer hash every file of the catalogue.
  if (auto ok = archive::open_archive_copy(file->get(), *kind, *catalog, requested, entry.sha256); !ok) {
    return fail(std::move(ok.error()));
  }
  // Hashing the same handle again after the read shows that the bytes were not rewritten in place
  // in the meantime, which the identity comparison below would not notice.
  if (auto ok = archive::verify_payload_sha256(file->get(), entry.sha256, cancel); !ok) return fail(std::move(ok.error()));
  // The path must still name the file that was read: a payload renamed over meanwhile is refused.
  auto again = safe_fs::stat_path(payload);
  if (!again) return fail(std::move(again.error()));
  // An empty result means that nothing stands at the path any more; this is refused like a
  // replaced file.
  if (!*again || (*again)->volume != identity->volume || (*again)->object != identity->object) {
    return fail(changed_error());
  }
  for (const auto& [member, cap] : requested) {
    if (!catalog->retained_members.contains(member)) {
      return fail(AppError::not_found(std::string(kMissingMemberText)));
    }
  }

  // readme_member and config_member were chosen from the first listing, so they are only
  // meaningful if the catalogue just read is the same one.
  if (first_listing && !same_catalogue(first_listing->entries, catalog->entries)) return fail(changed_error());
  if (!members) {
    auto indexed = index_installable_members(catalog->entries);
    if (!indexed) return fail(std::move(indexed.error()));
    members = std::move(*indexed);
  }
  // Must run before the entries are moved out of the catalogue below.
  auto finished = archive::finish_archive_listing(*kind, *catalog);
  if (!finished) return fail(std::move(finished.error()));

  LibraryArchiveInspection inspection;
  inspection.format = std::string(archive::archive_kind_text(*kind));
  inspection.listing.entries = std::move(catalog->entries);
  for (const auto& digest : catalog->digests) inspection.listing.file_sha256[digest.path] = digest.sha256;
  inspection.listing.file_count = catalog->digests.size();
  inspection.archive.root_prefix = finished->stripped_root;
  if (readme_member) {
    const auto found = catalog->retained_members.find(*readme_member);
    if (found != catalog->retained_members.end()) inspection.readme = readme_excerpt(*readme_member, found->second);
  }
  // Reads *members, so it has to come before the move into the inspection on the next line.
  if (config_member) fomod_outcome = fomod_preview(*catalog, *config_member, *members, entry);
  inspection.archive.members = std::move(*members);
  inspection.fomod = std::move(fomod_outcome);
  return inspection;
}

}  // namespace vlm::install_library
