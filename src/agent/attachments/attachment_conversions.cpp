/*
 * Tracks each attachment conversion from registration to end in one map guarded by a mutex.
 * begin_conversion adds a Pending slot with its time, claim_conversion replaces it with a
 * Converting one, and the claim it returns erases the slot when destroyed. Cancelling a pending
 * slot erases it, so a later claim finds nothing and reports cancelled; cancelling a converting
 * one only requests a stop and leaves the removal to the claim.
 */
#include "agent/attachments/attachment_conversions.hpp"

#include <map>
#include <mutex>
#include <variant>

#include "core/util/ascii_text.hpp"

namespace vlm::attachments {
namespace {

constexpr std::size_t kUuidTextLength = 36;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct Pending {
  std::chrono::steady_clock::time_point registered;
};
struct Converting {
  std::stop_source token;
};

}  // namespace

// Held through shared_ptr by the conversions object and by each claim, so a claim can still free
// its slot after that object is gone.
struct ConversionClaim::Table {
  std::mutex mutex;
  std::map<ConversionKey, std::variant<Pending, Converting>> slots;
  AttachmentConversions::Clock clock = [] { return std::chrono::steady_clock::now(); };

  // The table's lock is held; a holder that ended abnormally leaves no inconsistent state
  // behind, so there is nothing to recover.
  bool expired(const Pending& pending, std::chrono::steady_clock::time_point now) const {
    // A slot aged exactly 60 seconds has already expired.
    return now - pending.registered >= kPendingLifetime;
  }
};

Result<std::string> parse_conversion_id(std::string_view text) {
  const auto refuse = [] { return fail(AppError::invalid(std::string(kConversionIdText))); };
  if (text.size() != kUuidTextLength) return refuse();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes of the 8-4-4-4-12 grouping; the other 32 places must be hex digits. Version and
    // variant digits are not examined.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return refuse();
  }
  return util::ascii_lowercase(text);
}

ConversionClaim::~ConversionClaim() {
  // A moved-from claim has no table, so only the last holder stops the token and frees the slot.
  if (!table_) return;
  source_.request_stop();
  std::lock_guard lock(table_->mutex);
  table_->slots.erase(key_);
}

AttachmentConversions::AttachmentConversions() : table_(std::make_shared<ConversionClaim::Table>()) {}

Status AttachmentConversions::begin_conversion(const ConversionKey& key) const {
  std::lock_guard lock(table_->mutex);
  const auto now = table_->clock();
  // Sweeping first keeps abandoned registrations from using up the limit and lets an expired id be
  // registered again. Converting slots do not age.
  std::erase_if(table_->slots, [&](const auto& entry) {
    const auto* pending = std::get_if<Pending>(&entry.second);
    return pending != nullptr && table_->expired(*pending, now);
  });
  if (table_->slots.size() >= kMaxConversionSlots) {
    return fail(AppError::conflict(std::string(kTooManyConversionsText)));
  }
  if (!table_->slots.try_emplace(key, Pending{now}).second) {
    return fail(AppError::conflict(std::string(kConversionIdUsedText)));
  }
  return {};
}

Result<ConversionClaim> AttachmentConversions::claim_conversion(const ConversionKey& key) const {
  std::lock_guard lock(table_->mutex);
  const auto found = table_->slots.find(key);
  if (found == table_->slots.end()) return fail(AppError::cancelled());
  if (std::holds_alternative<Converting>(found->second)) {
    return fail(AppError::conflict(std::string(kConversionRunningText)));
  }
  // begin_conversion sweeps only when it is called, so an expired slot can still be here.
  if (table_->expired(std::get<Pending>(found->second), table_->clock())) {
    table_->slots.erase(found);
    return fail(AppError::cancelled());
  }
  std::stop_source token;
  // Copies of a stop_source share one stop state, so a stop requested through the table reaches
  // the tokens given out by the claim.
  found->second = Converting{token};
  return ConversionClaim(table_, key, std::move(token));
}

void AttachmentConversions::cancel_conversion(const ConversionKey& key) const {
  std::lock_guard lock(table_->mutex);
  const auto found = table_->slots.find(key);
  if (found == table_->slots.end()) return;
  if (auto* converting = std::get_if<Converting>(&found->second)) {
    converting->token.request_stop();
  } else {
    table_->slots.erase(found);
  }
}

void AttachmentConversions::cancel_window(std::string_view window) const {
  std::lock_guard lock(table_->mutex);
  for (auto it = table_->slots.begin(); it != table_->slots.end();) {
    if (it->first.window != window) {
      ++it;
    } else if (auto* converting = std::get_if<Converting>(&it->second)) {
      converting->token.request_stop();
      ++it;
    } else {
      // erase returns the next entry; advancing the erased iterator would be undefined.
      it = table_->slots.erase(it);
    }
  }
}

std::size_t AttachmentConversions::count() const {
  std::lock_guard lock(table_->mutex);
  return table_->slots.size();
}

#ifdef VLM_TEST_BUILD
void AttachmentConversions::set_clock_for_tests(Clock clock) const {
  std::lock_guard lock(table_->mutex);
  table_->clock = std::move(clock);
}
#endif

void cancel_window_conversions(const AttachmentConversions& conversions, const std::string& window) {
  conversions.cancel_window(window);
}

}  // namespace vlm::attachments
