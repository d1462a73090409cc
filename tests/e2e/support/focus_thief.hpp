// Another X client on the test's display that takes the input focus for itself.
#pragma once

#include <memory>
#include <string>

namespace vlm::e2e {

class FocusThief {
 public:
  explicit FocusThief(const std::string& display);
  ~FocusThief();
  bool connected() const;
  // Maps a window of its own and gives it the input focus.
  void take_focus();
  bool holds_focus() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlm::e2e
