// Paged background tasks: a read too long for one command answer runs on a worker thread of its
// own and hands its results over one page at a time. The first request starts the task, each
// later request carries the cursor of the previous page, a cancel request stops it. A task is
// bound to the owner key and the database handle that started it, at most 16 exist per kind and
// at most 16 workers run in the whole process, and a task nobody reads ends by itself.
//
// One registry per page kind (scans, diagnoses, log reads), each a process-wide static. The page
// record of a kind must be default-constructible (the default value is the kind's empty page)
// and carry `std::optional<std::string> next_cursor`.
//
// Threads: run_paged_task blocks (callers run it on the blocking pool); the job runs on its own
// operating-system thread named "diagnostic-page". The registry lock is held only for lookups,
// creation and removal, never while a page is awaited. Takes no database lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "core/logging/guarded.hpp"
#include "core/util/program_stop.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::page_tasks {

// Which task a request starts, continues or cancels (the "page" member of a paged command's
// options). Both ids are UUID texts, checked when the task is looked up. Reading skips keys it
// does not declare, and the array form may leave out trailing values (at most three).
struct PageRequest {
  std::optional<std::string> cursor;
  std::optional<std::string> request_id;
  bool cancel = false;

  bool operator==(const PageRequest&) const = default;
};

inline constexpr std::size_t kMaxTasksPerKind = 16;
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::seconds kIdleTimeout{120};
inline constexpr char kWorkerThreadName[] = "diagnostic-page";

inline constexpr std::string_view kForeignTaskText = "分页任务不存在或已结束";
inline constexpr std::string_view kExpiredTaskText = "分页任务不存在或已结束，请重新开始";
inline constexpr std::string_view kTaskExistsText = "分页任务已存在";
inline constexpr std::string_view kTooManyTasksText = "运行中的分页任务过多，请取消旧任务后重试";
inline constexpr std::string_view kReaderBusyText = "此分页任务已在读取下一页";
inline constexpr std::string_view kInvalidIdText = "分页游标或请求 ID 不是有效的 UUID";

// How long a worker waits for a reader before its task ends: kIdleTimeout, which test builds
// may shorten.
std::chrono::milliseconds idle_timeout();
#ifdef VLM_TEST_BUILD
void set_idle_timeout_for_testing(std::chrono::milliseconds timeout);
#endif

// The process-wide pool of worker permits (16), shared by every kind.
bool try_take_worker_permit();
void return_worker_permit();
// Permits taken now; for tests that wait for workers to end.
std::size_t workers_running();
// Waits until every worker has ended and let go of what its job held, at most `bound`; true when
// none runs. The program's end waits so before it releases what the jobs work on.
bool wait_for_workers_ended(std::chrono::milliseconds bound);

namespace detail {

// The task id of a request: the cursor, else the request id, else a fresh UUID; lower-case.
Result<std::string> task_id_of(const PageRequest& request);

// The two channels between the readers of a task and its worker. The page channel has no
// buffer: a page passes only while a reader waits. The request channel holds one pending signal.
template <class Page>
struct TaskLink {
  struct Message {
    Result<Page> page;
    bool more = false;
  };

  std::mutex mutex;
  std::condition_variable changed;
  bool reader_waiting = false;
  std::optional<Message> slot;
  bool next_wanted = false;
  bool reader_gone = false;  // the task record is gone: nobody will read again
  bool worker_gone = false;  // the worker thread ended
};

}  // namespace detail

// What a job sees of its task. The program's end stops it as a cancel does.
template <class Page>
class PageWorker {
 public:
  PageWorker(std::shared_ptr<detail::TaskLink<Page>> link, std::stop_source token)
      : link_(std::move(link)), token_(std::move(token)) {}

  std::stop_token token() const { return token_.get_token(); }
  bool cancelled() const { return util::job_stopping(token_.get_token()); }

  // Hands a page over with more to follow, then waits for the reader to ask for the next one.
  // Cancelled when the task was cancelled, abandoned or left idle too long.
  Status emit_page_and_wait(Page page) {
    if (auto handed = hand_over(Result<Page>(std::move(page)), true); !handed) return handed;
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(link_->mutex);
    while (!cancelled()) {
      if (link_->next_wanted) {
        link_->next_wanted = false;
        if (cancelled()) break;
        return {};
      }
      if (link_->reader_gone) break;
      if (std::chrono::steady_clock::now() - start >= idle_timeout()) break;
      link_->changed.wait_for(lock, kPollInterval);
    }
    token_.request_stop();
    return fail(AppError::cancelled());
  }

  // Hands the job's final result over (no more pages follow).
  Status finish(Result<Page> result) { return hand_over(std::move(result), false); }

 private:
  Status hand_over(Result<Page> page, bool more) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(link_->mutex);
    while (true) {
      if (cancelled() || link_->reader_gone) return fail(AppError::cancelled());
      if (link_->reader_waiting && !link_->slot) {
        link_->slot.emplace(typename detail::TaskLink<Page>::Message{std::move(page), more});
        link_->changed.notify_all();
        return {};
      }
      if (std::chrono::steady_clock::now() - start >= idle_timeout()) {
        token_.request_stop();
        return fail(AppError::cancelled());
      }
      link_->changed.wait_for(lock, kPollInterval);
    }
  }

  std::shared_ptr<detail::TaskLink<Page>> link_;
  std::stop_source token_;
};

template <class Page>
using PageJob = std::function<Result<Page>(PageWorker<Page>&)>;

template <class Page>
class PageTaskRegistry;

template <class Page>
Result<Page> run_paged_task(PageTaskRegistry<Page>& registry, const db::ManagerDb& db, std::string_view owner_key,
                            const PageRequest& request, std::stop_token caller_token, PageJob<Page> job);

template <class Page>
class PageTaskRegistry {
 public:
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  struct Task {
    std::string owner_key;
    std::weak_ptr<const void> owner_db;
    std::stop_source token;
    std::shared_ptr<detail::TaskLink<Page>> link;
    std::mutex reader;  // serialises readers; taken without waiting

    ~Task() {
      std::lock_guard lock(link->mutex);
      link->reader_gone = true;
      link->changed.notify_all();
    }
    bool owned_by(const std::weak_ptr<const void>& db, std::string_view key) const {
      return !owner_db.owner_before(db) && !db.owner_before(owner_db) && owner_key == key;
    }
  };

  friend Result<Page> run_paged_task<Page>(PageTaskRegistry<Page>&, const db::ManagerDb&, std::string_view,
                                           const PageRequest&, std::stop_token, PageJob<Page>);

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Task>> tasks_;
};

// Starts, continues or cancels one task of `registry` and returns its next page: `next_cursor`
// is the task id while more pages follow. The job is moved into the worker when a task is
// created and dropped otherwise.
template <class Page>
Result<Page> run_paged_task(PageTaskRegistry<Page>& registry, const db::ManagerDb& db, std::string_view owner_key,
                            const PageRequest& request, std::stop_token caller_token, PageJob<Page> job) {
  using Task = typename PageTaskRegistry<Page>::Task;
  using Link = detail::TaskLink<Page>;
  auto id = detail::task_id_of(request);
  if (!id) return fail(std::move(id.error()));
  const auto db_identity = db.identity();

  std::shared_ptr<Task> task;
  {
    std::unique_lock lock(registry.mutex_);
    std::erase_if(registry.tasks_, [](const auto& entry) { return entry.second->token.stop_requested(); });
    if (auto found = registry.tasks_.find(*id); found != registry.tasks_.end()) {
      if (!found->second->owned_by(db_identity, owner_key)) return fail(AppError::not_found(std::string(kForeignTaskText)));
      if (request.cancel) {
        found->second->token.request_stop();
        registry.tasks_.erase(found);
        return Page{};
      }
      if (!request.cursor) return fail(AppError::conflict(std::string(kTaskExistsText)));
      task = found->second;
    } else {
      if (request.cancel) return Page{};
      if (request.cursor) return fail(AppError::not_found(std::string(kExpiredTaskText)));
      if (registry.tasks_.size() >= kMaxTasksPerKind || !try_take_worker_permit()) {
        return fail(AppError::conflict(std::string(kTooManyTasksText)));
      }
      task = std::make_shared<Task>();
      task->owner_key = std::string(owner_key);
      task->owner_db = db_identity;
      task->link = std::make_shared<Link>();
      try {
        auto worker = threads::start_thread(kWorkerThreadName,
                                            [link = task->link, token = task->token, job = std::move(job)]() mutable {
                                              PageWorker<Page> context(link, token);
                                              Result<Page> result = run_guarded("page task", [&] { return job(context); });
                                              (void)context.finish(std::move(result));
                                              job = nullptr;  // what the job holds goes before the permit returns
                                              {
                                                std::lock_guard guard(link->mutex);
                                                link->worker_gone = true;
                                                link->changed.notify_all();
                                              }
                                              return_worker_permit();
                                            });
        worker.detach();
      } catch (const std::system_error& e) {
        return_worker_permit();
        return fail(AppError::io(std::string("start page task: ") + e.what()));
      }
      registry.tasks_.emplace(*id, task);
    }
  }

  std::unique_lock reader(task->reader, std::try_to_lock);
  if (!reader.owns_lock()) return fail(AppError::conflict(std::string(kReaderBusyText)));

  Link& link = *task->link;
  if (request.cursor && !caller_token.stop_requested()) {
    std::lock_guard guard(link.mutex);
    link.next_wanted = true;
    link.changed.notify_all();
  }

  std::optional<typename Link::Message> message;
  {
    std::unique_lock guard(link.mutex);
    while (!message && !util::job_stopping(caller_token) && !task->token.stop_requested()) {
      if (!link.slot) {
        if (link.worker_gone) break;
        link.reader_waiting = true;
        link.changed.notify_all();
        link.changed.wait_for(guard, kPollInterval, [&] { return link.slot.has_value() || link.worker_gone; });
        link.reader_waiting = false;
      }
      if (link.slot) {
        message = std::move(link.slot);
        link.slot.reset();
      }
    }
  }
  reader.unlock();

  if (message && message->more && message->page) {
    message->page->next_cursor = *id;
    return std::move(message->page);
  }
  task->token.request_stop();
  {
    std::lock_guard lock(registry.mutex_);
    if (auto found = registry.tasks_.find(*id); found != registry.tasks_.end() && found->second == task) {
      registry.tasks_.erase(found);
    }
  }
  if (!message) return fail(AppError::cancelled());
  if (!message->page) return fail(std::move(message->page.error()));
  message->page->next_cursor.reset();
  return std::move(message->page);
}

}  // namespace vlm::page_tasks

template <>
struct vlm::json::Record<vlm::page_tasks::PageRequest> {
  using T = vlm::page_tasks::PageRequest;
  static constexpr std::string_view name = "PageRequest";
  static constexpr auto fields = std::tuple{field("cursor", &T::cursor).default_if_absent(),
                                            field("requestId", &T::request_id).default_if_absent(),
                                            field("cancel", &T::cancel).default_if_absent()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
