// The bodies of the front end's download commands: `download_mod` (a resolved file, or the
// repeated hand-over of a saved receipt), `list_downloads` and `cancel_download`; the registry of
// running downloads with their cancellation; and `resolve_downloads_dir`, which every download
// entry point uses to check the downloads folder and its limits. Blocking; the download itself
// takes the engine's locks and touches the network and the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "web/download/download_types.hpp"
#include "web/download_tasks/classification.hpp"
#include "web/download_tasks/receipts.hpp"
#include "web/sources/resolution_store.hpp"

namespace vlm::download_tasks {

inline constexpr std::string_view kProgressEvent = "download://progress";

// The running downloads by task id, each with its cancellation. One per process.
class DownloadTaskRegistry {
 public:
  class Registration {
   public:
    Registration(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    ~Registration();
    std::stop_token token() const { return source_.get_token(); }

   private:
    friend class DownloadTaskRegistry;
    Registration(DownloadTaskRegistry* registry, std::string id, std::stop_source source)
        : registry_(registry), id_(std::move(id)), source_(std::move(source)) {}
    DownloadTaskRegistry* registry_;
    std::string id_;
    std::stop_source source_;
  };

  // Conflict "下载任务已运行" while a download runs under this id. The id is free again when the
  // registration ends.
  Result<Registration> register_task(std::string id);
  // NotFound "下载任务" when nothing runs under this id. Idempotent while it runs.
  Status cancel(std::string_view id);
  bool is_running(std::string_view id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::stop_source, std::less<>> tasks_;
};

// The limits a caller gives its downloads.
struct DownloadLimits {
  std::chrono::milliseconds retry_delay{500};
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t max_attempts = 3;
};

// The checked downloads folder with the limits and a fresh one-permit limiter: Invalid "下载重试
// 次数或大小限制无效", Denied "下载目录不得是符号链接" or "下载目录超出 AppPaths", Io.
Result<download::DownloadRoot> resolve_downloads_dir(const storage_location::ManagedRoots& roots,
                                                     const DownloadLimits& limits);

// The {"progress","taskId"} payload of the progress event, its keys in byte order.
std::string download_progress_event_payload(std::string_view task_id, const download::DownloadProgress& progress);

struct DownloadModArgs {
  std::string task_id;
  std::optional<std::string> resolution_id;
  std::optional<std::string> artifact_id;
  std::optional<ClassificationInput> classification;
};

// What `download_mod` uses of the application.
struct DownloadServices {
  ReceiptContext receipts;
  std::shared_ptr<DownloadTaskRegistry> tasks;
  std::shared_ptr<sources::DownloadResolutionStore> resolutions;
  // Sends one progress event payload to every window; failures are the emitter's to ignore.
  std::function<void(std::string payload_json)> emit_progress;
#ifdef VLM_TEST_BUILD
  // Tests shorten the pause between attempts and the stall window.
  std::function<void(download::DownloadRoot&)> adjust_root;
#endif
};

#ifdef VLM_TEST_BUILD
// Registered as managed state by tests that run `download_mod` through the dispatcher.
struct TestRootAdjustment {
  std::function<void(download::DownloadRoot&)> adjust;
};
#endif

// The finished download record as JSON text. `stop`, the task's cancel and the program's end each
// cancel it (Cancelled), leaving its fragment for a later resume.
Result<std::string> download_mod(const DownloadServices& services, DownloadModArgs args, std::stop_token stop);
Status cancel_download(DownloadTaskRegistry& tasks, std::string_view task_id);
Result<std::string> list_downloads(const db::ManagerDb& db);

}  // namespace vlm::download_tasks
