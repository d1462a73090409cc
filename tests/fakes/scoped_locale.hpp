// The whole process under a named C locale for the life of the object, as GTK puts the desktop
// window's process under the user's locale, and the locale before it afterwards. The C locale is
// process-wide: a test that uses it starts it before any thread of its own.
#pragma once

#include <clocale>
#include <string>

namespace vlm::testing {

// The locales the locale tests need; scripts/setup --tests generates them.
inline constexpr const char* kGermanLocale = "de_DE.UTF-8";
inline constexpr const char* kTurkishLocale = "tr_TR.UTF-8";

class ScopedProcessLocale {
 public:
  explicit ScopedProcessLocale(const char* name) {
    const char* before = std::setlocale(LC_ALL, nullptr);
    previous_ = before ? before : "C";
    active_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ScopedProcessLocale(const ScopedProcessLocale&) = delete;
  ScopedProcessLocale& operator=(const ScopedProcessLocale&) = delete;
  ~ScopedProcessLocale() { std::setlocale(LC_ALL, previous_.c_str()); }

  // False when the system has no such locale: the test then proves nothing and must fail.
  bool active() const { return active_; }

 private:
  std::string previous_;
  bool active_ = false;
};

}  // namespace vlm::testing
