// How large a model's context window is when an agent turn starts. Three sources, in order: the
// service's own model list, a built-in table of known endpoints, and the public model catalog.
// The answers of the service list and the catalog are kept in one process-wide cache (900 s after
// a good answer, 60 s after a failure) so that turns do not download them again; API keys never
// enter it, only their HMAC-SHA256 fingerprints under a key drawn when the cache is made.
// Touches the network (2 s per download); locks are never held across two downloads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "model/catalog/model_metadata.hpp"

namespace vlm::agent {

inline constexpr std::size_t kMaxCachedServices = 32;
inline constexpr std::chrono::seconds kContextCacheFreshFor{900};
inline constexpr std::chrono::seconds kContextCacheFailureFor{60};
inline constexpr std::chrono::seconds kContextRequestTimeout{2};

class ModelContextCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Draws the fingerprint key from the system's random source; `clock` (default: the steady
  // clock) decides when stored answers expire.
  explicit ModelContextCache(Clock clock = {});

  // The context window of `model_id` at the service, or none when no source knows it. Only
  // cancellation fails it: every download or format error makes that source count as unknown.
  Result<std::optional<std::uint64_t>> resolve(std::string_view base_url, std::string_view model_id,
                                               const std::optional<std::string>& api_key,
                                               const std::optional<std::string>& catalog_address, std::stop_token cancel);

  // The number of services in the slot list.
  std::size_t service_count() const;

 private:
  using ContextTable = std::map<std::string, std::optional<std::uint64_t>>;
  struct ServiceSlot {
    std::timed_mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> expiry;
    std::shared_ptr<const ContextTable> table;  // none: the last fetch failed
  };
  struct SlotEntry {
    std::string base;
    std::optional<std::array<unsigned char, 32>> fingerprint;
    std::shared_ptr<ServiceSlot> slot;
  };

  std::shared_ptr<ServiceSlot> take_slot(const std::string& base, const std::optional<std::string>& api_key);
  Result<std::shared_ptr<const ContextTable>> service_table(ServiceSlot& slot, std::string_view base_url,
                                                            const std::optional<std::string>& api_key,
                                                            std::stop_token cancel);
  Result<std::shared_ptr<const ModelCatalog>> catalog(const std::string& address, std::stop_token cancel);

  Clock clock_;
  std::optional<std::array<unsigned char, 32>> fingerprint_key_;
  mutable std::mutex slots_mutex_;
  std::vector<SlotEntry> slots_;  // oldest first
  std::timed_mutex catalog_mutex_;
  std::optional<std::chrono::steady_clock::time_point> catalog_expiry_;
  std::shared_ptr<const ModelCatalog> catalog_;  // none: the last fetch failed
  std::string catalog_address_;                  // where catalog_ came from
};

// The cache shared by every agent turn, made at its first use.
ModelContextCache& model_context_cache();

// The turn's context window from the shared cache, with the catalog asked as the last source.
// Cancelled once `cancel` fires.
Result<std::optional<std::uint64_t>> fetch_model_metadata(std::string_view base_url, std::string_view model_id,
                                                          const std::optional<std::string>& api_key, std::stop_token cancel);

}  // namespace vlm::agent
