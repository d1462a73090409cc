/*
 * Keeps resolved files in a map from random id to file, owner and expiry time. Recording, taking
 * and peeking each lock the mutex for their whole use of the map, while the purge, evict and find
 * helpers take no lock and rely on the caller's. No timer runs: expired entries leave when one of
 * those three calls purges. The two free functions at the end touch no shared state.
 */
#include "web/sources/resolution_store.hpp"

#include "core/util/uuid.hpp"
#include "web/sources/source_client.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::sources {
namespace {

constexpr std::string_view kResolutionTooLargeText = "下载解析信息超过大小限制";

// Limits are in bytes and inclusive. The file name, warnings and hashes are not measured here; the
// file name has its own check in record().
bool fields_fit(const ResolvedFile& file) {
  if (file.url.size() > kMaxResolutionUrlBytes) return false;
  if (file.homepage_url && file.homepage_url->size() > kMaxResolutionHomepageBytes) return false;
  for (const std::string* text : {&file.source_id, &file.project_id, &file.version_id, &file.name, &file.version}) {
    if (text->size() > kMaxResolutionFieldBytes) return false;
  }
  return true;
}

}  // namespace

DownloadResolutionStore::Clock::time_point DownloadResolutionStore::now() const {
#ifdef VLM_TEST_BUILD
  if (test_now_) return test_now_();
#endif
  return Clock::now();
}

#ifdef VLM_TEST_BUILD
void DownloadResolutionStore::set_test_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mutex_);
  test_now_ = std::move(now);
}
#endif

void DownloadResolutionStore::purge_expired(Clock::time_point at) {
  // An entry is already dead at its exact expiry instant: recorded at t, it is still found at t +
  // 599 s and gone at t + 600 s.
  std::erase_if(entries_, [at](const auto& item) { return item.second.expires_at <= at; });
}

void DownloadResolutionStore::evict_one_for(const std::optional<std::string>& owner) {
  // The caller's own entry that expires first goes, so that one conversation or session resolving
  // in a loop cannot push out another's pending download; only an owner holding none takes the
  // entry that expires first overall. Ties go to the first met: the walk is in id order.
  auto earliest = [this](auto matches) {
    auto found = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (matches(it->second) && (found == entries_.end() || it->second.expires_at < found->second.expires_at)) {
        found = it;
      }
    }
    return found;
  };
  // Two absent owners compare equal, so entries recorded without an owner form one group that
  // evicts among itself first.
  auto victim = earliest([&owner](const Entry& entry) { return entry.owner == owner; });
  if (victim == entries_.end()) victim = earliest([](const Entry&) { return true; });
  if (victim != entries_.end()) entries_.erase(victim);
}

Result<std::string> DownloadResolutionStore::record(std::optional<std::string> owner, ResolvedFile file) {
  if (auto ok = check_download_file_name(file.filename); !ok) return fail(std::move(ok.error()));
  if (!fields_fit(file)) return fail(AppError::invalid(std::string(kResolutionTooLargeText)));
  std::string id = util::new_uuid_v4();

  std::lock_guard lock(mutex_);
  const auto at = now();
  // Purging comes before the size test, so that an expired entry does not cost a live one its
  // place.
  purge_expired(at);
  if (entries_.size() >= kMaxResolutions) evict_one_for(owner);
  entries_.emplace(id, Entry{std::move(file), std::move(owner), at + kResolutionLifetime});
  return id;
}

Result<DownloadResolutionStore::Entries::iterator> DownloadResolutionStore::find(std::string_view id,
                                                                                 const std::optional<std::string>& owner) {
  purge_expired(now());
  auto it = entries_.find(id);
  // A foreign owner gets the same error as an unknown id, so the answer does not reveal that the
  // id exists.
  if (it == entries_.end() || it->second.owner != owner) {
    return fail(AppError::denied(std::string(kResolutionUnavailableText)));
  }
  return it;
}

Result<ResolvedFile> DownloadResolutionStore::take(std::string_view id, const std::optional<std::string>& owner) {
  std::lock_guard lock(mutex_);
  auto it = find(id, owner);
  if (!it) return fail(std::move(it.error()));
  // The iterator stays valid because the lock is held from find to erase. The file is moved out
  // before its entry is destroyed, and a second take of the same id is denied.
  ResolvedFile file = std::move((*it)->second.file);
  entries_.erase(*it);
  return file;
}

Result<ResolvedFile> DownloadResolutionStore::peek(std::string_view id, const std::optional<std::string>& owner) {
  std::lock_guard lock(mutex_);
  auto it = find(id, owner);
  if (!it) return fail(std::move(it.error()));
  // Returns a copy and leaves the expiry as it was, so peeking does not prolong an entry.
  return (*it)->second.file;
}

std::optional<std::string> normalize_homepage_url(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto checked = check_source_url(*text);
  if (!checked) return std::nullopt;
  return checked->without_query().href();
}

Result<std::string> parse_resolution_id(std::string_view text) {
  if (!util::is_canonical_uuid_text(text)) return fail(AppError::invalid(std::string(kResolutionIdText)));
  return std::string(text);
}

}  // namespace vlm::sources
