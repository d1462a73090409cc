// The application as work that may outlive its release reaches it: the agent's events, the Mods
// library of finished downloads, the opener, the plug-in change handler. An outside host's tool
// call that ignored its stop can still be running when the program ends; once every managed value
// is released the gate closes, and what goes through it afterwards finds no application and does
// nothing. Closing waits for a use in progress, which never waits on the main loop at that point
// (the program's stop is raised by then).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "shell/app.hpp"

namespace vlm::app {

class AppGate {
 public:
  explicit AppGate(shell::App& app) : state_(std::make_shared<State>(app)) {}

  // Runs `use` with the application while the gate is open; false once it is closed. `use` must
  // not go through the gate again.
  template <class F>
  bool with(F&& use) const {
    std::shared_lock lock(state_->mutex);
    if (state_->app == nullptr) return false;
    use(*state_->app);
    return true;
  }

  void close() const {
    std::unique_lock lock(state_->mutex);
    state_->app = nullptr;
  }

 private:
  struct State {
    explicit State(shell::App& app) : app(&app) {}
    std::shared_mutex mutex;
    shell::App* app;
  };
  std::shared_ptr<State> state_;
};

// Managed state that closes the gate when the state is released; registered before every value
// whose parts use the gate, so that it goes after all of them.
struct AppGateCloser {
  AppGate gate;
  AppGateCloser(const AppGateCloser&) = delete;
  AppGateCloser(AppGateCloser&& other) noexcept : gate(other.gate), armed(other.armed) { other.armed = false; }
  explicit AppGateCloser(AppGate g) : gate(std::move(g)) {}
  ~AppGateCloser() {
    if (armed) gate.close();
  }

 private:
  bool armed = true;
};

}  // namespace vlm::app
