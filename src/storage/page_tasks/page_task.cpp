#include "storage/page_tasks/page_task.hpp"

#include <atomic>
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
  --g_running;
  permits().release();
}

std::size_t workers_running() { return g_running.load(); }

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
