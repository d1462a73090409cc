// The program's own end: raised once when the program starts to quit (its last window closed, a
// restart, a termination signal) and never lowered in a run. Long work watches it at its natural
// steps (a chunk of a copy or a hash, an entry of a listing or an extraction, a file of a scan, a
// step of a transaction) and stops there as a kill at that point would leave things, so that the
// process ends promptly whatever runs; the next start recovers what a kill leaves. Any thread: the
// token is handed out under a small lock of its own, and asking whether the end was asked for
// takes none.
#pragma once

#include <stop_token>

namespace vlm::util {

// A token that fires when the program's end is asked for.
std::stop_token program_stop();

// Whether the program's end has been asked for.
bool program_stopping();

// Asks for the program's end; later calls change nothing.
void request_program_stop();

// Whether work handed `cancel` is to end now: its caller cancelled it, or the program's end was
// asked for. The check of long work that has a cancellation of its own.
bool job_stopping(const std::stop_token& cancel);

// A token raised once `cancel` is, or once the program's end is asked for (at once when either
// already was): for the waits of long work with a cancellation of its own, which must wake at
// either. Its callbacks are gone once it is destroyed.
class JobStop {
 public:
  explicit JobStop(const std::stop_token& cancel);
  JobStop(const JobStop&) = delete;
  JobStop& operator=(const JobStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Raise {
    std::stop_source source;
    void operator()() noexcept { source.request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Raise> from_cancel_;
  std::stop_callback<Raise> from_program_;
};

#ifdef VLM_TEST_BUILD
// Test builds only: a fresh, unraised stop for the next test of the same process. Tokens handed
// out before stay with the old one.
void reset_program_stop();
#endif

}  // namespace vlm::util
