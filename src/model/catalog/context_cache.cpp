/*
 * Resolves a model's context window by asking one source after another and stopping at the first
 * that gives a number. `resolve` picks a slot for the service, reads its table through that slot,
 * then tries the preset and at last the catalog. `slots_mutex_` guards just the slot list, while a
 * slot's own mutex and `catalog_mutex_` are held across a download, so callers who want the same
 * answer wait for it and then read the stored one. Failures are stored as null pointers with a
 * shorter expiry; cancellation is passed up as an error.
 */
#include "model/catalog/context_cache.hpp"

#include <algorithm>
#include <thread>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/util/text_checks.hpp"
#include "model/catalog/model_list.hpp"
#include "model/client/model_client.hpp"

namespace vlm::agent {
namespace {

// Roughly how long a wait for a busy lock runs before `cancel` is looked at again.
constexpr std::chrono::milliseconds kLockPoll{25};

// Takes `mutex` unless `cancel` fires first.
std::optional<std::unique_lock<std::timed_mutex>> lock_cancellable(std::timed_mutex& mutex, std::stop_token cancel) {
  std::unique_lock lock(mutex, std::defer_lock);
  // A free mutex is taken even when `cancel` has already fired; the token is read only after a
  // timed wait fails. A caller that must refuse early tests it beforehand, as
  // `fetch_model_metadata` does.
  while (!lock.try_lock_for(kLockPoll)) {
    if (cancel.stop_requested()) return std::nullopt;
  }
  return lock;
}

// The table of a service's model list: an identifier listed twice with different windows is
// unknown, since the service contradicts itself.
std::map<std::string, std::optional<std::uint64_t>> context_table(const nlohmann::json& list,
                                                                  const std::optional<std::string>& api_key) {
  std::map<std::string, std::optional<std::uint64_t>> table;
  // Expects a list that `filter_service_model_ids` has accepted: `data` and each `id` are read
  // here without a check.
  for (const auto& model : list["data"]) {
    const std::string& id = model["id"].get_ref<const std::string&>();
    if (!util::is_valid_identifier_text(id)) continue;
    // The empty test matters: an empty key is found in every string and would drop all models.
    if (api_key && !api_key->empty() && id.find(*api_key) != std::string::npos) continue;
    nlohmann::json extra = model;
    extra.erase("id");
    const auto window = service_context_window(extra);
    const auto [entry, inserted] = table.try_emplace(id, window);
    // With windows 8192, 32768 and 8192 for one identifier, the second clears the value and the
    // third differs from the cleared one, so the identifier stays unknown.
    if (!inserted && entry->second != window) entry->second = std::nullopt;
  }
  return table;
}

}  // namespace

ModelContextCache::ModelContextCache(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  std::array<unsigned char, 32> key{};
  // If the random source fails, the key stays unset: calls with an API key then go uncached, while
  // keyless calls still share slots.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) == 1) fingerprint_key_ = key;
}

std::size_t ModelContextCache::service_count() const {
  std::lock_guard lock(slots_mutex_);
  return slots_.size();
}

std::shared_ptr<ModelContextCache::ServiceSlot> ModelContextCache::take_slot(const std::string& base,
                                                                             const std::optional<std::string>& api_key) {
  // Without a fingerprint key a keyed call cannot be told apart from another key's: it gets a slot
  // of its own that nobody else sees.
  if (api_key && !fingerprint_key_) return std::make_shared<ServiceSlot>();
  // Stays empty for a keyless call, so keyless and keyed calls to one service do not share a slot.
  std::optional<std::array<unsigned char, 32>> fingerprint;
  if (api_key) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), fingerprint_key_->data(), static_cast<int>(fingerprint_key_->size()),
         reinterpret_cast<const unsigned char*>(api_key->data()), api_key->size(), digest.data(), &length);
    fingerprint = digest;
  }
  std::lock_guard lock(slots_mutex_);
  std::shared_ptr<ServiceSlot> slot;
  // A hit is taken out here and appended again below, which keeps the list in order of last use.
  const auto found = std::ranges::find_if(
      slots_, [&](const SlotEntry& entry) { return entry.base == base && entry.fingerprint == fingerprint; });
  if (found != slots_.end()) {
    slot = found->slot;
    slots_.erase(found);
  } else {
    slot = std::make_shared<ServiceSlot>();
  }
  // After a hit the list is one short, so only a new service can push another out: with 32 stored,
  // the 33rd removes the least recently used. A call still working with the removed slot keeps it
  // alive through its own pointer.
  if (slots_.size() == kMaxCachedServices) slots_.erase(slots_.begin());
  slots_.push_back(SlotEntry{base, fingerprint, slot});
  return slot;
}

Result<std::shared_ptr<const ModelContextCache::ContextTable>> ModelContextCache::service_table(
    ServiceSlot& slot, std::string_view base_url, const std::optional<std::string>& api_key, std::stop_token cancel) {
  auto lock = lock_cancellable(slot.mutex, cancel);
  if (!lock) return fail(AppError::cancelled());
  // Read once the lock is held, since the wait may have lasted as long as another caller's
  // download.
  const auto now = clock_();
  if (slot.expiry && *slot.expiry > now) return slot.table;
  // A key never travels over plain HTTP to another machine; that service then counts as unknown.
  auto list = api_key && !key_may_travel_to(base_url)
                  ? Result<nlohmann::json>(fail(AppError::invalid(std::string(kKeyOverPlainHttpText))))
                  : fetch_catalog_json(trimmed_base_url(base_url) + "/models", api_key, kModelListLabel,
                                       kContextRequestTimeout, cancel);
  // Returns before the slot is written, so a cancelled call is not remembered as a failure and the
  // next caller tries again.
  if (!list && list.error().kind() == ErrorKind::Cancelled) return fail(std::move(list.error()));
  // The shape check of the settings page's list decides whether the answer counts at all.
  if (list && filter_service_model_ids(*list, api_key)) {
    slot.table = std::make_shared<const ContextTable>(context_table(*list, api_key));
    slot.expiry = clock_() + kContextCacheFreshFor;
  } else {
    slot.table = nullptr;
    // The clock is read again so that the 60 s count from the end of the attempt, not from before
    // the download.
    slot.expiry = clock_() + kContextCacheFailureFor;
  }
  return slot.table;
}

Result<std::shared_ptr<const ModelCatalog>> ModelContextCache::catalog(const std::string& address, std::stop_token cancel) {
  auto lock = lock_cancellable(catalog_mutex_, cancel);
  if (!lock) return fail(AppError::cancelled());
  // A stored answer only stands for the address it came from.
  if (catalog_expiry_ && *catalog_expiry_ > clock_() && catalog_address_ == address) return catalog_;
  catalog_address_ = address;
  auto document = fetch_catalog_json(address, std::nullopt, kCatalogLabel, kContextRequestTimeout, cancel);
  if (!document && document.error().kind() == ErrorKind::Cancelled) return fail(std::move(document.error()));
  // A failed download and a malformed document both become an error in `parsed`, so both are
  // stored as the same short-lived null.
  auto parsed = document ? read_model_catalog(*document) : Result<ModelCatalog>(fail(document.error()));
  if (parsed) {
    catalog_ = std::make_shared<const ModelCatalog>(std::move(*parsed));
    catalog_expiry_ = clock_() + kContextCacheFreshFor;
  } else {
    catalog_ = nullptr;
    catalog_expiry_ = clock_() + kContextCacheFailureFor;
  }
  return catalog_;
}

Result<std::optional<std::uint64_t>> ModelContextCache::resolve(std::string_view base_url, std::string_view model_id,
                                                                const std::optional<std::string>& api_key,
                                                                const std::optional<std::string>& catalog_address,
                                                                std::stop_token cancel) {
  if (!util::is_valid_identifier_text(model_id)) return std::optional<std::uint64_t>{};
  auto slot = take_slot(base_url_text(base_url), api_key);
  auto table = service_table(*slot, base_url, api_key, cancel);
  if (!table) return fail(std::move(table.error()));
  if (*table) {
    const auto entry = (*table)->find(std::string(model_id));
    // An identifier listed without a usable window falls through to the next sources, just like an
    // unlisted one.
    if (entry != (*table)->end() && entry->second) return entry->second;
  }
  if (auto preset = preset_context_window(base_url, model_id)) return preset;
  if (!catalog_address) return std::optional<std::uint64_t>{};
  auto document = catalog(*catalog_address, cancel);
  if (!document) return fail(std::move(document.error()));
  if (!*document) return std::optional<std::uint64_t>{};
  // The catalog lock is already released here; the shared pointer keeps this catalog alive if
  // another call replaces the stored one.
  return catalog_context_window(**document, base_url, model_id);
}

ModelContextCache& model_context_cache() {
  static ModelContextCache cache;
  return cache;
}

Result<std::optional<std::uint64_t>> fetch_model_metadata(std::string_view base_url, std::string_view model_id,
                                                          const std::optional<std::string>& api_key,
                                                          std::stop_token cancel) {
  // Needed up front, because a fresh stored answer behind a free lock would be returned without a
  // look at the token.
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  return model_context_cache().resolve(base_url, model_id, api_key, model_catalog_address(), cancel);
}

}  // namespace vlm::agent
