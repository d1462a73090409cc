// The chat-attachment conversions that windows started, keyed by window label and conversion id.
// In memory only; one lock guards the table.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <utility>

namespace vlm::attachments {

class AttachmentConversions {
 public:
  AttachmentConversions() = default;
  AttachmentConversions(AttachmentConversions&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    entries_ = std::move(other.entries_);
  }

  // Registers a running conversion of `window`; its token is cancelled when the window goes.
  // False when the id is already in use for that window.
  bool begin(const std::string& window, const std::string& conversion_id, std::stop_source cancel);
  // Marks a conversion settled; it stays until removed or its window is swept.
  void settle(const std::string& window, const std::string& conversion_id);
  void remove(const std::string& window, const std::string& conversion_id);
  bool is_running(const std::string& window, const std::string& conversion_id) const;
  std::size_t count() const;

  // One conversion runs at a time.
  std::binary_semaphore& permit() { return permit_; }

 private:
  friend void cancel_window_conversions(AttachmentConversions& conversions, const std::string& window);

  struct Entry {
    std::optional<std::stop_source> running;  // absent once settled
  };

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
  std::binary_semaphore permit_{1};
};

// Cancels every running conversion of the window (the entry stays until its task ends) and
// removes the window's settled ones; other windows are untouched. Takes the table's lock.
void cancel_window_conversions(AttachmentConversions& conversions, const std::string& window);

}  // namespace vlm::attachments
