#include "storage/page_tasks/page_task.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>

#include "core/util/ascii_text.hpp"
#include "core/util/uuid.hpp"

namespace vlm::page_tasks {
namespace {

constexpr std::ptrdiff_t kWorkerPermits = 16;

// Never destroyed: a detached worker that ends while the process exits still returns its permit.
std::counting_semaphore<kWorkerPermits>& permits() {
  static auto* pool = new std::counting_semaphore<kWorkerPermits>(kWorkerPermits);
  return *pool;
}
std::atomic<std::size_t> g_running{0};

// The wait for the last worker's end; never destroyed, for the same reason as the permits.
struct WorkersEnded {
  std::mutex mutex;
  std::condition_variable changed;
};
WorkersEnded& workers_ended() {
  static auto* ended = new WorkersEnded;
  return *ended;
}
std::atomic<std::int64_t> g_idle_ms{std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTimeout).count()};

}  // namespace

std::chrono::milliseconds idle_timeout() { return std::chrono::milliseconds(g_idle_ms.load()); }

#ifdef VLM_TEST_BUILD
void set_idle_timeout_for_testing(std::chrono::milliseconds timeout) { g_idle_ms.store(timeout.count()); }
#endif

bool try_take_worker_permit() {
  if (!permits().try_acquire()) return false;
  ++g_running;
  return true;
}

void return_worker_permit() {
  {
    std::lock_guard lock(workers_ended().mutex);
    --g_running;
  }
  workers_ended().changed.notify_all();
  permits().release();
}

std::size_t workers_running() { return g_running.load(); }

bool wait_for_workers_ended(std::chrono::milliseconds bound) {
  std::unique_lock lock(workers_ended().mutex);
  return workers_ended().changed.wait_for(lock, bound, [] { return g_running.load() == 0; });
}

namespace detail {

Result<std::string> task_id_of(const PageRequest& request) {
  const auto& given = request.cursor ? request.cursor : request.request_id;
  if (!given) return util::new_uuid_v4();
  if (!util::is_uuid_text(*given)) return fail(AppError::invalid(std::string(kInvalidIdText)));
  // The id is the 16 bytes of the UUID, so letter case does not make another task.
  return util::ascii_lowercase(*given);
}

}  // namespace detail
}  // namespace vlm::page_tasks
