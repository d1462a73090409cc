#include "agent/attachments/attachment_conversions.hpp"

namespace vlm::attachments {

bool AttachmentConversions::begin(const std::string& window, const std::string& conversion_id,
                                  std::stop_source cancel) {
  std::lock_guard lock(mutex_);
  return entries_.try_emplace({window, conversion_id}, Entry{std::move(cancel)}).second;
}

void AttachmentConversions::settle(const std::string& window, const std::string& conversion_id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find({window, conversion_id}); it != entries_.end()) it->second.running.reset();
}

void AttachmentConversions::remove(const std::string& window, const std::string& conversion_id) {
  std::lock_guard lock(mutex_);
  entries_.erase({window, conversion_id});
}

bool AttachmentConversions::is_running(const std::string& window, const std::string& conversion_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({window, conversion_id});
  return it != entries_.end() && it->second.running.has_value() && !it->second.running->stop_requested();
}

std::size_t AttachmentConversions::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void cancel_window_conversions(AttachmentConversions& conversions, const std::string& window) {
  std::lock_guard lock(conversions.mutex_);
  for (auto it = conversions.entries_.begin(); it != conversions.entries_.end();) {
    if (it->first.first != window) {
      ++it;
    } else if (it->second.running) {
      it->second.running->request_stop();
      ++it;
    } else {
      it = conversions.entries_.erase(it);
    }
  }
}

}  // namespace vlm::attachments
