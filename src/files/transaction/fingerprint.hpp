// Describing a path as a `Fingerprint` (a file's size and digest, a folder's total size and the
// digest of its sorted tree listing) and the checks of transaction files built on it and on file
// identity. Reads the disk without following links; blocking; holds no lock.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "records/file_plan.hpp"

namespace vlm::transaction {

// None when nothing exists at the path. A link is refused ("不支持链接或特殊文件: {}"), and so is
// a link inside a folder ("目录包含链接或特殊文件: {}"). With `protect`, a ".env" name or the
// retained folder anywhere inside a folder is refused too. The program's end stops the read at
// its next chunk or name (Cancelled).
Result<std::optional<records::Fingerprint>> scan_source_tree(std::string_view path, bool protect);

// The path's fingerprint now equals `expected` (both absent counts as equal); otherwise the
// Conflict "事务文件内容已变化: {}".
Status check_fingerprint_unchanged(std::string_view path, const std::optional<records::Fingerprint>& expected);
// The Conflict "事务文件内容已变化: {}" of check_fingerprint_unchanged, for a fingerprint taken
// another way.
AppError content_changed_error(std::string_view path);

// The identity of what exists at the path (links not followed); nothing there is the Conflict
// of retained_identity_message.
Result<platform::FileIdentity> retained_identity_error(std::string_view path);
// "不能确认事务文件的身份，已保留原位等待恢复: {}" naming the path.
AppError retained_identity_message(std::string_view path);

// While one of these lives on a thread, scan_source_tree on that thread reads a regular file's
// bytes once: a later scan of the same path whose status (volume, inode, size, mode, change and
// modification times) is what it was before the first read gets the digest of that read. A file
// whose change or modification time is within a second of the read is read again every time,
// since a write in the same clock tick could leave its times as they were. Scopes one planning
// or one apply call, so the pre-check and the step of an entry read a file once between them.
class FingerprintReuse {
 public:
  FingerprintReuse();
  ~FingerprintReuse();
  FingerprintReuse(const FingerprintReuse&) = delete;
  FingerprintReuse& operator=(const FingerprintReuse&) = delete;

  struct Memo;

 private:
  std::unique_ptr<Memo> memo_;
  Memo* outer_ = nullptr;
};

// Whether `path` is a regular file (links not followed) large enough for ScanAhead to read it.
bool large_regular_file(const std::string& path);

// Reads the large regular files among `paths` on a few threads at once, when it is made, for the
// scans that follow one after another on this thread while it lives: a scan of one of them whose
// status (as FingerprintReuse compares it) is what it was before that read takes the digest of
// that read instead of reading again. Each file is opened as scan_source_tree opens it; one that
// fails to open or read is left to the scan, which reads it and reports what it finds. A file
// changed just before is taken too: its digest is no older than the scan's own read would be by
// a moment, which is why the digests live only as long as this scope. A file whose digest the
// FingerprintReuse of this thread already holds for its present status is not read again: the
// scan takes it from there. With fewer than two files left to read it reads nothing. Callers
// pass only paths their checks have admitted.
class ScanAhead {
 public:
  explicit ScanAhead(const std::vector<std::string>& paths);
  ~ScanAhead();
  ScanAhead(const ScanAhead&) = delete;
  ScanAhead& operator=(const ScanAhead&) = delete;

  struct Reads;

 private:
  std::unique_ptr<Reads> reads_;
  Reads* outer_ = nullptr;
};

#ifdef VLM_TEST_BUILD
// Lets the tests reuse digests of files just written; a negative value restores the second.
void set_fingerprint_settle_seconds(int seconds);
#endif

// The same fingerprints compare equal only when kind, size and digest all do.
bool same_fingerprint(const std::optional<records::Fingerprint>& a, const std::optional<records::Fingerprint>& b);

}  // namespace vlm::transaction
