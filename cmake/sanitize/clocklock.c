// The thread sanitizer of GCC 12 does not intercept pthread_mutex_clocklock, which std::timed_mutex
// of libstdc++ 12 locks with: it then sees only the unlock, and reports an unlock of an unlocked
// mutex. A thread build links this into every executable, where it takes the place of the C
// library's function for the executable's own code, and hands the lock to
// pthread_mutex_timedlock, which the sanitizer does intercept. Linked rather than preloaded, it
// is there in a child that was started with a minimal environment as well.
#include <errno.h>
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  // timedlock waits against the real-time clock: the same time left, counted from now on it.
  struct timespec monotonic_now;
  struct timespec real_now;
  clock_gettime(CLOCK_MONOTONIC, &monotonic_now);
  clock_gettime(CLOCK_REALTIME, &real_now);
  long long left = (deadline->tv_sec - monotonic_now.tv_sec) * 1000000000LL + (deadline->tv_nsec - monotonic_now.tv_nsec);
  if (left < 0) left = 0;
  long long at = real_now.tv_sec * 1000000000LL + real_now.tv_nsec + left;
  struct timespec real_deadline = {.tv_sec = at / 1000000000LL, .tv_nsec = at % 1000000000LL};
  return pthread_mutex_timedlock(mutex, &real_deadline);
}
