/*
 * Downloads one file over HTTP into a folder named by the target's fingerprint, checks it and
 * commits it under its final name. run_http_download checks the target, takes the locks and runs
 * up to max_attempts Attempt objects, retrying only errors of kind Other. An Attempt looks for a
 * fragment to resume, lets send() drive the transfer through prepare() and stream(), then hashes
 * the finished file in verify_and_commit(). What one attempt leaves for the next is not kept in
 * memory: it is the fragment in the folder.
 */
#include "web/download/engine.hpp"

#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <thread>

#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/fd_io.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest.hpp"
#include "core/util/stop_wait.hpp"
#include "core/util/uuid.hpp"
#include "web/download/folder_checks.hpp"
#include "web/download/fragments.hpp"
#include "web/sources/download_dns.hpp"
#include "web/sources/reply_checks.hpp"
#include "web/sources/source_client.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::download {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// A waiter looks at its stop token between tries, so a cancel can go unnoticed for about this
// long.
constexpr auto kLockPoll = std::chrono::milliseconds(50);

// One lock for the whole process, whatever DownloadRoot a call brings, so that a single download
// transfers at a time.
std::timed_mutex& process_download_lock() {
  static std::timed_mutex lock;
  return lock;
}

// Waits for the lock; the wait ends with Cancelled as soon as the token fires.
Result<std::unique_lock<std::timed_mutex>> lock_or_cancel(std::timed_mutex& mutex, const std::stop_token& stop) {
  std::unique_lock lock(mutex, std::defer_lock);
  for (;;) {
    if (stop.stop_requested()) return fail(AppError::cancelled());
    if (lock.try_lock_for(kLockPoll)) return lock;
  }
}

// Receipt targets share the web rules with Web targets. send() runs redirect targets through this
// check too, so a redirect cannot lead to an address the mode would refuse at the start.
Result<url::Url> check_url_by_mode(DownloadMode mode, std::string_view text) {
  return mode == DownloadMode::Source ? sources::check_source_url(text) : sources::validate_web_download_url(text);
}

// The digests of one verification pass; SHA-1 and MD5 only when the source declared them.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), md, nullptr);
  }
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // Finalises the context, so it can be called once and no update() may follow.
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    return util::hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The digests of the verification pass that run beside the calling thread: each buffer is read
// once and then hashed by both threads at the same time (SHA-256 here, SHA-512 and the weak
// digests there), so the pass costs the slower digest instead of the sum of both.
class SideDigests {
 public:
  explicit SideDigests(std::vector<Digest*> digests)
      : digests_(std::move(digests)), worker_(threads::start_thread("download digest", [this] { work(); })) {}
  SideDigests(const SideDigests&) = delete;
  SideDigests& operator=(const SideDigests&) = delete;
  // Raising stop_ before the release lets the woken worker see it and return. Joining here means
  // that the digests are no longer touched once this object is gone.
  ~SideDigests() {
    stop_ = true;
    start_.release();
    worker_.join();
  }
  // Hands the buffer over; it must stay unchanged until wait() returns.
  void start(const char* data, std::size_t n) {
    // Plain members suffice for the handover, because the semaphore orders these writes before the
    // worker's reads. Each start() needs its wait() before the next one: a binary semaphore holds
    // at most one count.
    data_ = data;
    size_ = n;
    start_.release();
  }
  void wait() { done_.acquire(); }

 private:
  void work() {
    for (;;) {
      start_.acquire();
      if (stop_) return;
      for (Digest* d : digests_) d->update(data_, size_);
      done_.release();
    }
  }

  std::vector<Digest*> digests_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool stop_ = false;
  std::binary_semaphore start_{0};
  std::binary_semaphore done_{0};
  // Declared last so that the semaphores and the other members exist before the thread starts to
  // use them.
  std::thread worker_;
};

std::string status_text(long status) { return "下载返回 HTTP " + std::to_string(status); }

// Call this only after source_hashes_match() has passed, because the SHA-1 and MD5 notes say that
// the hash matched.
std::vector<std::string> result_notes(const DownloadTarget& target) {
  std::vector<std::string> notes = target.notes;
  const auto weak = [](std::string_view name) {
    return "来源 " + std::string(name) + " 已匹配，但仅为旧 API 的弱完整性兼容校验，不证明来源真实性或文件安全";
  };
  if (target.hashes.sha1) notes.push_back(weak("SHA-1"));
  if (target.hashes.md5) notes.push_back(weak("MD5"));
  if (!target.hashes.sha256 && !target.hashes.sha512) {
    notes.emplace_back("没有来源 SHA-256/SHA-512；本地计算的 hash 不证明来源真实性");
  }
  if (sources::may_contain_executable_code(target.file_name))
    notes.emplace_back("此文件类型可能包含可执行代码，需要人工审查");
  notes.emplace_back(kReviewNote);
  return notes;
}

// One attempt of one download.
class Attempt {
 public:
  Attempt(const DownloadRoot& root, const DownloadTarget& target, const ProgressSink& progress, std::stop_token stop,
          fs::path folder, std::string fingerprint, std::uint32_t number)
      : root_(root),
        target_(target),
        progress_(progress),
        stop_(std::move(stop)),
        folder_(std::move(folder)),
        fingerprint_(std::move(fingerprint)),
        number_(number) {}

  Result<DownloadArtifact> run();

 private:
  // Why the attempt's transfer callback stopped a transfer on purpose.
  enum class Stop { None, Redirect, Restart };

  Status prepare(const http::ResponseHead& head);
  Status stream(std::string_view chunk);
  Result<http::ResponseHead> send(const url::Url& first);
  Status refuse_and_quarantine(std::string_view marker, std::string_view message);
  Status check_on_disk();
  void report(DownloadPhase phase, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    report_download_progress(progress_, fingerprint_, number_, phase, downloaded, total);
  }
  Result<DownloadArtifact> verify_and_commit();
  // Discards the fragment on disk as well, whereas a bare fragment_.reset() elsewhere in the class
  // only lets go of it and leaves the file in the folder.
  void give_up_fragment() {
    if (fragment_) discard_fragment(root_.downloads_dir, folder_, *fragment_);
    fragment_.reset();
  }

  const DownloadRoot& root_;
  const DownloadTarget& target_;
  const ProgressSink& progress_;
  std::stop_token stop_;
  fs::path folder_;
  std::string fingerprint_;
  std::uint32_t number_;

  std::optional<Fragment> fragment_;
  bool resuming_ = false;
  Stop stop_reason_ = Stop::None;
  std::string redirect_location_;
  // Length of the whole file so far, including the bytes of a resumed fragment. stream() adds a
  // chunk before writing it, so the limits are tested first.
  std::uint64_t written_ = 0;
  // Full size the file should reach, or none when neither the reply nor the target states one;
  // only then does cap_ apply.
  std::optional<std::uint64_t> planned_;
  std::uint64_t budget_ = 0;
  std::uint64_t window_ = kFreeSpaceWindowBytes;
  std::uint64_t cap_ = 0;
  // Set once prepare() has accepted a reply; send() uses it to tell a broken body from a request
  // that never got that far.
  bool streaming_ = false;
};

Status Attempt::check_on_disk() {
  if (auto s = check_download_folder(root_.downloads_dir, folder_); !s) return s;
  // The seek also leaves the file offset at the end, where stream() writes its chunk;
  // verify_and_commit() must go back to 0 before it reads.
  const auto end = ::lseek(fragment_->fd.get(), 0, SEEK_END);
  if (end < 0) return fail(AppError::io_from_errno(errno, "seek " + fragment_->path.string()));
  return check_fragment_length(fragment_->path, static_cast<std::uint64_t>(end));
}

// Never returns success, which is why callers can take .error() from it directly. The fragment is
// marked as rejected instead of being discarded, and the Invalid error ends the download without
// another attempt.
Status Attempt::refuse_and_quarantine(std::string_view marker, std::string_view message) {
  if (auto m = write_rejection_marker(root_.downloads_dir, folder_, fragment_->meta.id, marker); !m) return m;
  fragment_.reset();
  return fail(AppError::invalid(std::string(message)));
}

Status Attempt::prepare(const http::ResponseHead& head) {
  if (head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307 || head.status == 308) {
    const auto location = head.headers.first("location");
    const bool visible = location && std::ranges::all_of(*location, [](char c) {
                           const auto b = static_cast<unsigned char>(c);
                           return b == '\t' || (b >= 0x20 && b <= 0x7E);
                         });
    if (!visible) return fail(AppError::invalid("下载重定向没有有效 Location"));
    redirect_location_ = std::string(*location);
    stop_reason_ = Stop::Redirect;
    // The error is only a signal: it stops the transfer, and send() then reads stop_reason_ and
    // follows redirect_location_ instead of reporting it.
    return fail(AppError::other("redirect"));
  }
  if (resuming_) {
    // A reply that does not fit the fragment gets the fragment marked as rejected, and send()
    // starts over without a Range header. resuming_ is cleared here and not set again in this
    // attempt, so a restart happens at most once.
    if (!validate_resumed_reply(*fragment_, target_, head)) {
      if (auto m = write_rejection_marker(root_.downloads_dir, folder_, fragment_->meta.id, kResumeRejectedText); !m) {
        return m;
      }
      fragment_.reset();
      resuming_ = false;
      stop_reason_ = Stop::Restart;
      return fail(AppError::other("restart"));
    }
  } else if (head.status != 200) {
    // These statuses become Other and are retried: 503 leads to another attempt, while 404 ends
    // the download.
    const bool transient = head.status == 408 || head.status == 429 || head.status >= 500;
    return fail(transient ? AppError::other(status_text(head.status)) : AppError::invalid(status_text(head.status)));
  }
  if (sources::has_content_encoding(head.headers.first("content-encoding"))) {
    return fail(AppError::invalid("下载响应不得使用 Content-Encoding，无法安全验证 Range/大小"));
  }
  std::optional<std::uint64_t> declared = head.content_length;
  // The Content-Length of a partial reply counts just the missing bytes. With 400 of 1000 bytes on
  // disk it says 600, while the total in Content-Range says 1000, which is the number the limits
  // need. The parsed range is dereferenced unchecked, so validate_resumed_reply() has to have
  // accepted the header.
  if (resuming_) declared = sources::parse_content_range(head.headers.first("content-range"))->total;
  if (declared && *declared > target_.max_bytes) return fail(AppError::invalid("响应超过下载大小限制"));
  if (declared && target_.expected_size && *declared != *target_.expected_size) {
    return fail(AppError::invalid("响应大小与来源文件大小不符"));
  }
  auto budget = free_space_budget(folder_);
  if (!budget) return fail(budget.error());
  budget_ = *budget;
  planned_ = declared ? declared : target_.expected_size;
  const std::uint64_t offset = resuming_ ? fragment_->resume_offset : 0;
  if (planned_) {
    if (auto s = ensure_disk_space(budget_, *planned_ > offset ? *planned_ - offset : 0); !s) return s;
  }
  // A body of unknown length may use half of the free space measured now: with 10 GB free,
  // stream() gives up past 5 GB.
  cap_ = budget_ / 2;
  window_ = kFreeSpaceWindowBytes;
  if (!resuming_) {
    std::optional<std::string> etag;
    if (target_.mode != DownloadMode::Receipt) etag = sources::parse_strong_etag(head.headers.first("etag"));
    // Creating the fragment after all checks of the head means that a refused reply leaves no new
    // file behind.
    auto created = create_fragment(root_.downloads_dir, folder_, fingerprint_, etag, planned_);
    if (!created) return fail(created.error());
    fragment_ = std::move(*created);
  }
  written_ = offset;
  streaming_ = true;
  report(DownloadPhase::Downloading, offset, planned_);
  return {};
}

Status Attempt::stream(std::string_view chunk) {
  if (written_ > std::numeric_limits<std::uint64_t>::max() - chunk.size()) return fail(AppError::invalid("下载长度溢出"));
  written_ += chunk.size();
  if (written_ > target_.max_bytes || (planned_ && written_ > *planned_)) {
    return refuse_and_quarantine("下载超过预期大小", "下载超过预期大小，文件已隔离");
  }
  if (auto s = check_on_disk(); !s) return s;
  const std::uint64_t offset = fragment_->resume_offset;
  if (!planned_ && written_ - offset > cap_) {
    give_up_fragment();
    return fail(AppError::invalid("无声明大小的响应超过可用空间预算"));
  }
  // Other programs can use up space during a long transfer, so it is measured again whenever a
  // chunk uses up the window. The smaller of the two figures is kept, so the budget never grows.
  if (chunk.size() >= window_) {
    auto again = free_space_budget(folder_);
    if (!again) return fail(again.error());
    budget_ = std::min(budget_, *again);
    window_ = kFreeSpaceWindowBytes;
  }
  if (budget_ < chunk.size()) {
    const auto left = budget_;
    give_up_fragment();
    return fail(AppError::invalid("磁盘空间不足：需要 " + std::to_string(chunk.size()) + " 字节，可用 " +
                                  std::to_string(left) + " 字节"));
  }
  budget_ -= chunk.size();
  // A chunk as large as a whole window leaves 0 and forces a measurement before the next chunk.
  window_ = chunk.size() >= window_ ? 0 : window_ - chunk.size();
  // A chunk is written whole before the next one is read; the disk sync happens at the end of the
  // body and whenever the transfer stops early.
  if (auto w = platform::write_all(fragment_->fd.get(), chunk); !w) {
    if (!fragment_->resumable()) give_up_fragment();
    return w;
  }
  report(DownloadPhase::Downloading, written_, planned_);
  return {};
}

Result<http::ResponseHead> Attempt::send(const url::Url& first) {
  url::Url current = first;
  for (int redirects = 0;;) {
    if (stop_.stop_requested()) return fail(AppError::cancelled());
    auto client = sources::resolve_download_host(current, root_.stall, stop_);
    if (!client) return fail(client.error());
    http::Request request;
    request.url = current.href();
    request.headers.add("Accept-Encoding", "identity");
    if (resuming_) {
      request.headers.add("Range", "bytes=" + std::to_string(fragment_->resume_offset) + "-");
      // If-Range makes the server send the whole file instead of the range when the ETag no longer
      // matches, so bytes of two versions are not joined.
      request.headers.add("If-Range", fragment_->meta.etag);
    }
    // Both flags describe one request, so values left by the previous pass must not carry over
    // into this one.
    stop_reason_ = Stop::None;
    streaming_ = false;
    http::ResponseHandler handler;
    handler.on_head = [this](const http::ResponseHead& head) { return prepare(head); };
    handler.on_body = [this](std::string_view chunk) { return stream(chunk); };
    auto done = http::perform(client->options, request, handler, stop_);
    if (done) return std::move(*done);
    const auto& e = done.error();
    if (e.failure == http::TransferFailure::Refused && stop_reason_ == Stop::Redirect) {
      // Parsed against the current address, so a relative Location works as well.
      auto next = url::parse(redirect_location_, &current);
      if (!next) return fail(AppError::invalid("下载重定向 URL 无效"));
      auto checked = check_url_by_mode(target_.mode, next->href());
      if (!checked) return fail(checked.error());
      if (++redirects > kMaxRedirects) return fail(AppError::invalid("下载重定向次数过多"));
      current = *checked;
      continue;
    }
    if (e.failure == http::TransferFailure::Refused && stop_reason_ == Stop::Restart) continue;
    if (e.failure == http::TransferFailure::Refused) return fail(*e.refusal);
    if (e.failure == http::TransferFailure::Cancelled) {
      if (fragment_ && streaming_) {
        // A cancel keeps a fragment that can be resumed. A failed sync is just logged, and the
        // result remains Cancelled.
        if (fragment_->resumable()) {
          if (!sync_fragment(*fragment_)) logging::log(logging::Level::Warn, "download", "暂停下载后未能同步下载片段");
          fragment_.reset();
        } else {
          give_up_fragment();
        }
      }
      return fail(AppError::cancelled());
    }
    // No body was accepted yet, so a fragment found by run() stays as it was, and the Other error
    // allows another attempt.
    if (!streaming_ || !fragment_) return fail(AppError::other("下载网络请求失败"));
    // The body broke off (or stalled): keep what reached the disk when it can be resumed.
    if (fragment_->resumable()) {
      if (auto s = sync_fragment(*fragment_); !s) return fail(s.error());
      fragment_.reset();
      return fail(AppError::other("下载流中断，可安全续传的片段已保留"));
    }
    give_up_fragment();
    return fail(AppError::other("下载流中断；无安全续传标识，已尝试清理未完成片段"));
  }
}

Result<DownloadArtifact> Attempt::run() {
  if (target_.mode != DownloadMode::Receipt) {
    auto found = resume_scan(folder_, fingerprint_, target_.max_bytes);
    if (!found) return fail(found.error());
    if (*found) {
      fragment_ = std::move(**found);
      resuming_ = true;
    }
  }
  // Checks the space before any request is sent, for the missing part only: 1000 bytes expected
  // with 400 on disk need 600. prepare() repeats this with the size the reply declares.
  if (target_.expected_size) {
    auto budget = free_space_budget(folder_);
    if (!budget) return fail(budget.error());
    const std::uint64_t offset = fragment_ ? fragment_->resume_offset : 0;
    const auto need = *target_.expected_size > offset ? *target_.expected_size - offset : 0;
    if (auto s = ensure_disk_space(*budget, need); !s) return fail(s.error());
  }
  auto first = url::parse(target_.url);
  if (!first) return fail(AppError::invalid(std::string(sources::kInvalidUrlText)));
  auto head = send(*first);
  if (!head) return fail(head.error());
  if (!fragment_) {
    // An empty body: nothing called the body callback, so prepare() made the fragment already;
    // reaching here without one means the reply was refused above.
    return fail(AppError::other("下载网络请求失败"));
  }
  if (auto s = sync_fragment(*fragment_); !s) return fail(s.error());
  // stream() has already refused anything longer, so a difference here means too few bytes. The
  // Other error lets the next attempt pick the fragment up if it can be resumed.
  if (planned_ && written_ != *planned_) {
    fragment_.reset();
    return fail(AppError::other("下载未达到预期大小，片段已保留"));
  }
  return verify_and_commit();
}

Result<DownloadArtifact> Attempt::verify_and_commit() {
  report(DownloadPhase::Verifying, written_, written_);
  if (auto s = check_on_disk(); !s) return fail(s.error());
  Digest sha256(EVP_sha256()), sha512(EVP_sha512());
  std::optional<Digest> sha1, md5;
  if (target_.hashes.sha1) sha1.emplace(EVP_sha1());
  if (target_.hashes.md5) md5.emplace(EVP_md5());
  std::vector<Digest*> side{&sha512};
  if (sha1) side.push_back(&*sha1);
  if (md5) side.push_back(&*md5);
  // Declared after the digests it points to, so on an early return the worker is joined before
  // they are destroyed.
  std::optional<SideDigests> beside(std::in_place, std::move(side));
  std::vector<std::uint8_t> leading;
  std::vector<char> buffer(kVerifyBufferBytes);
  std::uint64_t read_total = 0;
  if (::lseek(fragment_->fd.get(), 0, SEEK_SET) != 0) return fail(AppError::io_from_errno(errno, "seek"));
  for (;;) {
    if (stop_.stop_requested()) {
      give_up_fragment();
      return fail(AppError::cancelled());
    }
    const auto n = ::read(fragment_->fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read " + fragment_->path.string()));
    }
    if (n == 0) break;
    read_total += static_cast<std::uint64_t>(n);
    // Stops at once when the file has grown; the comparison after the loop catches one that has
    // shrunk.
    if (read_total > written_) return fail(AppError::denied("完整性校验期间下载文件长度已变化"));
    for (ssize_t i = 0; i < n && leading.size() < 8; ++i) leading.push_back(static_cast<std::uint8_t>(buffer[i]));
    beside->start(buffer.data(), static_cast<std::size_t>(n));
    sha256.update(buffer.data(), static_cast<std::size_t>(n));
    // Must return before the next read() overwrites the buffer the worker is hashing.
    beside->wait();
  }
  beside.reset();
  if (read_total != written_) return fail(AppError::denied("完整性校验期间下载文件长度已变化"));
  sources::FileHashes computed{sha256.hex(), sha512.hex(), sha1 ? std::optional(sha1->hex()) : std::nullopt,
                               md5 ? std::optional(md5->hex()) : std::nullopt};
  if (target_.mode != DownloadMode::Source && sources::header_mismatches_kind(target_.archive_kind, leading)) {
    return fail(
        refuse_and_quarantine("网页下载的文件头与归档类型不匹配", "网页下载的文件头与归档类型不匹配；片段已隔离").error());
  }
  if (!sources::source_hashes_match(target_.hashes, computed)) {
    return fail(refuse_and_quarantine("来源 hash 校验失败", "下载 hash 校验失败；可疑文件已隔离，不允许自动安装").error());
  }
  // Hashing takes time, so the folder and the file length are checked once more just before the
  // commit.
  if (auto s = check_on_disk(); !s) return fail(s.error());
  if (stop_.stop_requested()) {
    give_up_fragment();
    return fail(AppError::cancelled());
  }
  DownloadArtifact artifact;
  artifact.id = fragment_->meta.id;
  artifact.path = folder_ / (fragment_->meta.id + "-" + target_.file_name);
  artifact.filename = target_.file_name;
  artifact.size = written_;
  artifact.sha256 = *computed.sha256;
  artifact.sha512 = *computed.sha512;
  // Records only which hashes were declared, as the match itself was tested above. A target with
  // just SHA-1 or MD5 stays false.
  artifact.integrity_verified = target_.hashes.sha256 || target_.hashes.sha512;
  artifact.warnings = result_notes(target_);
  if (auto c = commit_download(folder_, *fragment_, artifact.path, written_); !c) return fail(c.error());
  fragment_.reset();
  return artifact;
}

}  // namespace

std::string download_fingerprint(const DownloadTarget& target) {
  // A receipt download never resumes: a fresh random id, written as 32 hex digits so that its
  // folder is one the Mods library takes archives from.
  if (target.mode == DownloadMode::Receipt) {
    std::string id = util::new_uuid_v4();
    std::erase(id, '-');
    return id;
  }
  const auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json hashes;
  hashes["sha256"] = text_or_null(target.hashes.sha256);
  hashes["sha512"] = text_or_null(target.hashes.sha512);
  hashes["sha1"] = text_or_null(target.hashes.sha1);
  hashes["md5"] = text_or_null(target.hashes.md5);
  // The folder name depends on this exact text. Changing the order of the fields, the nulls or the
  // use of ordered_json would give known targets new folders and lose their fragments.
  const nlohmann::ordered_json descriptor = nlohmann::ordered_json::array(
      {target.url, target.file_name,
       target.expected_size ? nlohmann::ordered_json(*target.expected_size) : nlohmann::ordered_json(nullptr), hashes});
  std::string material;
  // Keeps a Web and a Source target with the same URL in different folders; the zero byte ends the
  // prefix.
  if (target.mode == DownloadMode::Web) material.append("web-download").push_back('\0');
  material += descriptor.dump();
  return util::hex_encode(util::sha256(material));
}

Result<std::uint64_t> free_space_budget(const fs::path& folder) {
  struct statvfs sv {};
  if (::statvfs(folder.c_str(), &sv) != 0) return fail(AppError::io_from_errno(errno, "statvfs " + folder.string()));
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes.
  return static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
}

Status ensure_disk_space(std::uint64_t budget, std::uint64_t needed) {
  if (budget >= needed) return {};
  return fail(
      AppError::invalid("磁盘空间不足：需要 " + std::to_string(needed) + " 字节，可用 " + std::to_string(budget) + " 字节"));
}

Result<DownloadArtifact> run_http_download(const DownloadRoot& root, const DownloadTarget& target,
                                           const ProgressSink& progress, std::stop_token stop) {
  if (auto u = check_url_by_mode(target.mode, target.url); !u) return fail(u.error());
  if (auto n = sources::check_download_file_name(target.file_name); !n) return fail(n.error());
  if (auto h = sources::parse_source_hash_hex(target.hashes); !h) return fail(h.error());
  if (target.expected_size && *target.expected_size > target.max_bytes) {
    return fail(AppError::invalid("文件超过下载大小限制"));
  }
  const std::string fingerprint = download_fingerprint(target);
  auto root_lock = lock_or_cancel(*root.lock, stop);
  if (!root_lock) return fail(root_lock.error());
  const fs::path folder = root.downloads_dir / fingerprint;
  if (auto made = safe_fs::create_dir_new(folder.string()); !made && made.error().os_kind() != "already exists") {
    return fail(made.error());
  }
  if (auto s = check_download_folder(root.downloads_dir, folder); !s) return fail(s.error());
  // Taken after the root's lock on every call, so two downloads cannot each hold the lock the
  // other waits for. Both are held through all attempts and the waits between them.
  auto global_lock = lock_or_cancel(process_download_lock(), stop);
  if (!global_lock) return fail(global_lock.error());

  std::optional<AppError> last;
  for (std::uint32_t number = 1; number <= root.max_attempts; ++number) {
    report_download_progress(progress, fingerprint, number, DownloadPhase::Connecting, 0, target.expected_size);
    Attempt attempt(root, target, progress, stop, folder, fingerprint, number);
    auto result = attempt.run();
    if (result) {
      report_download_progress(progress, fingerprint, number, DownloadPhase::Completed, result->size, result->size);
      return result;
    }
    if (result.error().kind() == ErrorKind::Cancelled) {
      report_download_progress(progress, fingerprint, number, DownloadPhase::Cancelled, 0, target.expected_size);
      return fail(result.error());
    }
    last = result.error();
    if (last->kind() != ErrorKind::Other || number >= root.max_attempts) break;
    report_download_progress(progress, fingerprint, number, DownloadPhase::Retrying, 0, target.expected_size);
    // The wait doubles per attempt: 500 ms and then 1000 ms at the defaults, with none after the
    // third. The shift stops at 30, which bounds the factor when max_attempts is large.
    const auto factor = std::int64_t{1} << std::min<std::uint32_t>(number - 1, 30);
    const auto deadline = Clock::now() + root.retry_delay * factor;
    if (util::sleep_until_stopped(deadline, stop)) {
      report_download_progress(progress, fingerprint, number, DownloadPhase::Cancelled, 0, target.expected_size);
      return fail(AppError::cancelled());
    }
  }
  // Reached when max_attempts is 0 and the loop body never ran.
  if (!last) return fail(AppError::invalid("下载未开始"));
  report_download_progress(progress, fingerprint, root.max_attempts, DownloadPhase::Failed, 0, target.expected_size);
  return fail(*last);
}

Result<DownloadArtifact> download_resolved_file(const sources::ResolvedFile& file, const DownloadRoot& root,
                                                const ProgressSink& progress, std::stop_token stop) {
  DownloadTarget target;
  target.expected_size = file.size;
  target.url = file.url;
  target.file_name = file.filename;
  target.hashes = file.hashes;
  target.notes = file.warnings;
  // run_http_download looks only at the target's limit, so the root's must be copied here to take
  // effect.
  target.max_bytes = root.max_bytes;
  target.mode = DownloadMode::Source;
  return run_http_download(root, target, progress, std::move(stop));
}

}  // namespace vlm::download
