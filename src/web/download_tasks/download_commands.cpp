/*
 * Runs a download from the command's arguments to the finished record, or repeats the library
 * hand-over of a saved receipt without downloading again. download_mod chooses between the two.
 * For a download it registers the task id, ties the outer stop signals to that entry, settles the
 * game, takes the resolved file, checks the folder, downloads and then ingests. The registry is
 * the state shared between threads: its mutex guards the map, and an entry lives as long as the
 * Registration object that download_mod holds.
 */
#include "web/download_tasks/download_commands.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/util/program_stop.hpp"
#include "core/util/uuid.hpp"
#include "web/download/engine.hpp"

namespace vlm::download_tasks {
namespace {

constexpr std::string_view kOneIdText = "请提供下载解析 ID 或已保存的下载回执 ID，不能同时提供";
constexpr std::string_view kTaskIdText = "下载任务ID无效";
constexpr std::string_view kTaskRunningText = "下载任务已运行";
constexpr std::string_view kTaskNotFoundText = "下载任务";
constexpr std::string_view kLimitsText = "下载重试次数或大小限制无效";
constexpr std::string_view kDownloadsLinkText = "下载目录不得是符号链接";
constexpr std::string_view kDownloadsOutsideText = "下载目录超出 AppPaths";
constexpr std::uint32_t kMaxAttemptsLimit = 10;

// The closure owns copies of the emitter and the task id, so it does not depend on the lifetime of
// the services reference. Without an emitter the sink is null.
download::ProgressSink progress_sink(const DownloadServices& services, std::string task_id) {
  if (!services.emit_progress) return nullptr;
  return std::make_shared<std::function<void(const download::DownloadProgress&)>>(
      [emit = services.emit_progress, task_id = std::move(task_id)](const download::DownloadProgress& progress) {
        emit(download_progress_event_payload(task_id, progress));
      });
}

Result<std::string> retry_receipt(const DownloadServices& services, const DownloadModArgs& args, std::stop_token stop) {
  // A missing classification becomes an empty input, which resolve_download_game refuses with the
  // request to choose a game.
  const ClassificationInput input = args.classification.value_or(ClassificationInput{});
  auto intent = resolve_download_game(input, services.receipts.db);
  if (!intent) return fail(std::move(intent.error()));
  auto row = validate_download_retry_receipt(*args.artifact_id, *intent, input, services.receipts.db);
  if (!row) return fail(std::move(row.error()));
  // The retry names the receipt's own game; author and page stay what the download recorded.
  NativeDownloadIntent retry = *intent;
  // The dereference relies on validate_download_retry_receipt, which has refused receipts without
  // a native intent.
  retry.project_page = row->receipt.native_library_intent->project_page;
  retry.author_hint = row->receipt.native_library_intent->author_hint;
  auto finished = finish_download_to_library(services.receipts, *row, retry, stop);
  if (!finished) return fail(std::move(finished.error()));
  return write_finished_download(*finished);
}

}  // namespace

// Clearing the source's registry pointer leaves one owner of the entry. register_task depends on
// it: its temporary Registration is destroyed while the mutex is still held, and with the pointer
// set the destructor would lock that mutex a second time.
DownloadTaskRegistry::Registration::Registration(Registration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)), source_(std::move(other.source_)) {}

// The registry is held by plain pointer, so it must outlive its registrations.
DownloadTaskRegistry::Registration::~Registration() {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex_);
  registry_->tasks_.erase(id_);
}

Result<DownloadTaskRegistry::Registration> DownloadTaskRegistry::register_task(std::string id) {
  std::stop_source source;
  std::lock_guard lock(mutex_);
  if (tasks_.contains(id)) return fail(AppError::conflict(std::string(kTaskRunningText)));
  // Copies of a stop_source share one stop state, so a request made through the map reaches the
  // token that the Registration hands out.
  tasks_.emplace(id, source);
  return Registration(this, std::move(id), std::move(source));
}

Status DownloadTaskRegistry::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return fail(AppError::not_found(std::string(kTaskNotFoundText)));
  // request_stop runs the callbacks attached to the token on this thread, with the mutex held, so
  // such a callback must not call back into the registry. The entry stays until its Registration
  // ends, which is why a repeated cancel also succeeds.
  it->second.request_stop();
  return {};
}

bool DownloadTaskRegistry::is_running(std::string_view id) {
  std::lock_guard lock(mutex_);
  return tasks_.find(id) != tasks_.end();
}

Result<download::DownloadRoot> resolve_downloads_dir(const storage_location::ManagedRoots& roots,
                                                     const DownloadLimits& limits) {
  if (limits.max_attempts < 1 || limits.max_attempts > kMaxAttemptsLimit || limits.max_bytes == 0) {
    return fail(AppError::invalid(std::string(kLimitsText)));
  }
  const auto folder = roots.downloads_dir();
  struct stat st {};
  // lstat does not follow a link, so a linked downloads folder shows up as a link and fails the
  // directory test below. A plain file in its place gets the same answer.
  if (::lstat(folder.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, "stat " + folder.string()));
  if (!S_ISDIR(st.st_mode)) return fail(AppError::denied(std::string(kDownloadsLinkText)));
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return fail(AppError::io(folder.string() + ": " + ec.message()));
  const auto data_root = std::filesystem::canonical(roots.data_root, ec);
  if (ec) return fail(AppError::io(roots.data_root.string() + ": " + ec.message()));
  // The folder must be a direct child of the data root, both fully resolved: with root /a/data,
  // /a/data/downloads passes and /a/data/x/downloads is denied.
  if (!canonical.has_parent_path() || canonical.parent_path() != data_root) {
    return fail(AppError::denied(std::string(kDownloadsOutsideText)));
  }
  download::DownloadRoot root;
  root.downloads_dir = canonical;
  root.retry_delay = limits.retry_delay;
  root.max_bytes = limits.max_bytes;
  root.max_attempts = limits.max_attempts;
  return root;
}

std::string download_progress_event_payload(std::string_view task_id, const download::DownloadProgress& progress) {
  // The task id is checked to plain letters, digits, "-" and "_": it needs no escaping.
  return R"({"progress":)" + download::download_progress_json(progress) + R"(,"taskId":")" + std::string(task_id) + "\"}";
}

Result<std::string> download_mod(const DownloadServices& services, DownloadModArgs args, std::stop_token stop) {
  if (args.resolution_id.has_value() == args.artifact_id.has_value()) {
    return fail(AppError::invalid(std::string(kOneIdText)));
  }
  // A retry takes no registry entry, so cancel_download does not find it; stop is the signal
  // passed on to it.
  if (args.artifact_id) return retry_receipt(services, args, stop);

  auto resolution_id = sources::parse_resolution_id(*args.resolution_id);
  if (!resolution_id) return fail(std::move(resolution_id.error()));
  auto sink = progress_sink(services, args.task_id);
  if (!is_plain_identifier(args.task_id)) return fail(AppError::invalid(std::string(kTaskIdText)));
  auto registration = services.tasks->register_task(args.task_id);
  if (!registration) return fail(std::move(registration.error()));
  // The command's own stop (the runtime shutting down) and the program's end cancel the download
  // as well.
  const auto cancel_task = [&] { (void)services.tasks->cancel(args.task_id); };
  // The task must be registered first: if stop was already requested, the callback runs inside
  // this constructor and has to find the entry. Being declared later, both callbacks are also
  // destroyed before the registration, and their destructors wait for a call in progress on
  // another thread.
  std::stop_callback forward(stop, cancel_task);
  std::stop_callback at_program_end(util::program_stop(), cancel_task);

  // The game is settled before the resolution is taken, so a refused classification leaves the
  // resolution store untouched.
  auto intent = resolve_download_game(args.classification.value_or(ClassificationInput{}), services.receipts.db);
  if (!intent) return fail(std::move(intent.error()));
  auto file = services.resolutions->take(*resolution_id, std::nullopt);
  if (!file) return fail(std::move(file.error()));
  auto root = resolve_downloads_dir(services.receipts.roots, DownloadLimits{});
  if (!root) return fail(std::move(root.error()));
#ifdef VLM_TEST_BUILD
  if (services.adjust_root) services.adjust_root(*root);
#endif
  auto artifact = download::download_resolved_file(*file, *root, sink, registration->token());
  if (!artifact) return fail(std::move(artifact.error()));
  // No stop token goes in here: a cancel that arrives after the download does not interrupt the
  // saving of the receipt or the hand-over. The task id stays taken until both are done.
  auto finished = ingest_downloaded_artifact(services.receipts, *file, *artifact, *intent);
  if (!finished) return fail(std::move(finished.error()));
  return write_finished_download(*finished);
}

Status cancel_download(DownloadTaskRegistry& tasks, std::string_view task_id) { return tasks.cancel(task_id); }

Result<std::string> list_downloads(const db::ManagerDb& db) { return list_download_receipts(db); }

}  // namespace vlm::download_tasks
