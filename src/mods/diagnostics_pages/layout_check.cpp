/*
 * Collects findings about a game's installed layout and splits them into diagnostic pages.
 * check_adapter_layout runs the marker, install record and file transaction checks in turn, and
 * all of them write to one LayoutPages object. A check calls next_item before it examines an item,
 * which is where a full page is handed over, and then records evidence or an unknown. The two
 * database checks read small batches under the lock and examine them after releasing it. A failed
 * query or hand-over ends the whole check, while a path that cannot be examined becomes an unknown
 * and the loop goes on.
 */
#include "mods/diagnostics_pages/layout_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/program_stop.hpp"
#include "core/util/utf8.hpp"
#include "mods/installs/install_status.hpp"
#include "storage/db/connection.hpp"

namespace vlm::diagnostics {
namespace {

namespace fs = std::filesystem;

// Both limits are tested with > before the next item is counted, so a page takes up to 2048 items
// and is full once it holds 60 unknowns. An install row can add two unknowns after one next_item
// call, so a page holding 59 may end with 61.
constexpr int kMaxItemsPerPage = 2047;
constexpr std::size_t kMaxUnknownsPerPage = 59;

// Keeps a reference to the inputs, which must outlive this object. The item count starts at zero,
// but evidence and unknowns already on the starting page count towards its limits.
class LayoutPages {
 public:
  LayoutPages(const LayoutCheckInputs& inputs, DiagnosticSummary page, std::stop_token stop)
      : inputs_(inputs), page_(std::move(page)), stop_(std::move(stop)) {}

  // Before every examined item: cancellation, then a hand-over when the page is full.
  Status next_item() {
    if (util::job_stopping(stop_)) return fail(AppError::cancelled());
    // Testing before an item, not after a finding, means that a page filled by the very last item
    // stays here for finish() and no empty page follows it.
    if (page_.evidence.size() >= inputs_.limits.evidence_page || page_.unknowns.size() > kMaxUnknownsPerPage ||
        counter_ > kMaxItemsPerPage) {
      DiagnosticSummary full = std::exchange(page_, new_diagnostic_summary(*inputs_.context));
      diagnostic_advice(full);
      if (auto ok = inputs_.hand_over(std::move(full)); !ok) return ok;
      counter_ = 0;
    }
    ++counter_;
    return {};
  }

  void evidence(CauseKind kind, std::string file, std::string_view text, std::string source, std::string_view summary) {
    add_evidence(page_, inputs_.limits.line_chars, inputs_.limits.evidence_page, kind, Basis::Observed, std::move(file),
                 std::nullopt, text, std::move(source), summary);
  }
  void unknown(std::string_view text) { add_unknown(page_, text); }

  // Moves the page out, so call it once, after the last check.
  DiagnosticSummary finish() {
    diagnostic_advice(page_);
    return std::move(page_);
  }

 private:
  const LayoutCheckInputs& inputs_;
  DiagnosticSummary page_;
  std::stop_token stop_;
  int counter_ = 0;
};

// The path's own attributes: none when it does not exist, the errno otherwise.
struct Attributes {
  bool exists = false;
  bool directory = false;
  bool link = false;
  int error = 0;
};
// lstat describes a link itself, so a link to a directory comes back as a link and not as a
// directory. ENOTDIR means that a parent in the path is not a directory, so nothing can exist
// there. Other errors, such as EACCES, are kept so that "cannot tell" is not reported as
// "missing".
Attributes attributes_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {};
    return {false, false, false, err};
  }
  return {true, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), 0};
}

bool is_not_found(const AppError& error) { return error.kind() == ErrorKind::Io && error.os_kind() == "not found"; }

bool has_control_character(std::string_view path) {
  for (std::size_t k = 0; k < path.size(); ++k) {
    const auto c = static_cast<unsigned char>(path[k]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && k + 1 < path.size() && static_cast<unsigned char>(path[k + 1]) <= 0x9F &&
        static_cast<unsigned char>(path[k + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

Status check_markers(LayoutPages& pages, const GameFileScope& scope) {
  for (const auto& marker : scope.adapter.markers) {
    // A marker with an empty platform list matches no platform and is skipped. Skipped markers do
    // not use up an item of the page.
    if (!marker.required || std::ranges::find(marker.platforms, scope.platform) == marker.platforms.end()) continue;
    if (auto ok = pages.next_item(); !ok) return ok;
    const fs::path path = scope.game_root / marker.path;
    const std::string file = record_path_text(path);
    const auto missing = [&] {
      pages.evidence(CauseKind::MissingFile, file, "适配包必需标记不存在", "filesystem",
                     "缺少适配包必需文件/目录，安装布局可能不完整");
    };
    // The scope check comes before attributes_of, so a marker path that it refuses is not passed
    // to lstat here. A "not found" from it counts as a missing marker; another failure leaves the
    // marker undecided.
    if (auto ok = resolve_diagnostic_path(scope.scope_roots, path); !ok) {
      if (is_not_found(ok.error())) {
        missing();
      } else {
        pages.unknown("无法校验标记 " + marker.path + ": " + ok.error().display());
      }
      continue;
    }
    const Attributes attributes = attributes_of(path);
    // The error is tested before `exists`, because a failed lstat also leaves `exists` false and
    // would otherwise be reported as a missing file.
    if (attributes.error != 0) {
      pages.unknown("无法校验标记 " + marker.path + ": " +
                    AppError::io_from_errno(attributes.error, "读取标记属性").display());
      continue;
    }
    if (!attributes.exists) {
      missing();
      continue;
    }
    // A link fits neither kind, even if its target would.
    const bool fits = marker.kind == records::MarkerKind::Directory ? attributes.directory && !attributes.link
                                                                    : !attributes.directory && !attributes.link;
    if (!fits) {
      pages.evidence(CauseKind::MissingFile, file, "标记的文件类型与适配包声明不一致", "filesystem",
                     "适配包标记的文件类型不匹配");
    }
  }
  return {};
}

// Walks the enabled installs in id order, 16 at a time, until a batch comes back empty: 20
// installs take three queries, returning 16, 4 and 0 rows.
Status check_install_files(LayoutPages& pages, const db::ManagerDb& db, const LayoutCheckInputs& inputs,
                           std::stop_token stop) {
  const GameFileScope& scope = *inputs.scope;
  // The size test counts bytes, not characters: a files_json of 262144 bytes is returned, one of
  // 262145 comes back as NULL and is reported as too large. A NULL dependencies_json makes its
  // comparison NULL, which the row reader turns into false.
  const std::string sql =
      "SELECT id,\n"
      "                CASE WHEN length(CAST(files_json AS BLOB))<=262144 THEN files_json END,\n"
      "                trim(dependencies_json)<>'[]' FROM installs WHERE game_id=?1 AND (?2 IS NULL OR id>?2) AND\n"
      "                " +
      std::string(installs::install_status_sql) + "='enabled' ORDER BY id LIMIT 16";
  struct Row {
    std::string id;
    std::optional<std::string> files;
    bool dependencies = false;
  };
  std::optional<std::string> cursor;
  while (true) {
    if (util::job_stopping(stop)) return fail(AppError::cancelled());
    std::vector<Row> rows;
    {
      // The lock lasts for this block only, so it is not held while files are examined or a page
      // is handed over.
      auto locked = db.lock();
      auto read = locked->query_all(sql, {scope.game.id, cursor}, [](const db::Row& row) -> Result<Row> {
        auto id = row.get<std::string>(0);
        if (!id) return fail(std::move(id.error()));
        auto files = row.get<std::optional<std::string>>(1);
        if (!files) return fail(std::move(files.error()));
        auto dependencies = row.get<std::optional<bool>>(2);
        if (!dependencies) return fail(std::move(dependencies.error()));
        return Row{std::move(*id), std::move(*files), dependencies->value_or(false)};
      });
      if (!read) return fail(std::move(read.error()));
      rows = std::move(*read);
    }
    if (rows.empty()) return {};
    if (inputs.install_batch_read) inputs.install_batch_read(rows.size());
    for (const auto& row : rows) {
      cursor = row.id;
      if (auto ok = pages.next_item(); !ok) return ok;
      if (row.dependencies) pages.unknown("安装 " + row.id + " 有依赖记录；本诊断不解算版本约束。");
      if (!row.files) {
        pages.unknown("安装 " + row.id + " 的文件记录超出单记录安全解析大小。");
        continue;
      }
      // With exceptions turned off, malformed JSON gives a discarded value, which fails the array
      // test below like any other non-array.
      const auto list = nlohmann::json::parse(*row.files, nullptr, false);
      if (!list.is_array()) {
        pages.unknown("安装 " + row.id + " 的 files_json 不是可解释数组。");
        continue;
      }
      for (const auto& element : list) {
        // Recorded files count as items too, so one install with thousands of files can spread
        // over several pages and can be cancelled midway.
        if (auto ok = pages.next_item(); !ok) return ok;
        std::optional<std::string> text;
        if (element.is_string()) {
          text = element.get<std::string>();
        } else if (element.is_object() && element.contains("path") && element["path"].is_string()) {
          text = element["path"].get<std::string>();
        }
        if (!text) {
          pages.unknown("安装 " + row.id + " 含未知文件记录格式。");
          continue;
        }
        // The length is in bytes, and 8192 still passes. The message names the install but leaves
        // the path out, so its control characters do not reach the page.
        if (text->size() > 8192 || has_control_character(*text)) {
          pages.unknown("安装 " + row.id + " 含过长或控制字符路径，未访问。");
          continue;
        }
        const fs::path path(*text);
        if (auto ok = resolve_diagnostic_path(scope.scope_roots, path); !ok) {
          pages.unknown("忽略安装 " + row.id + " 越权/未知路径: " + ok.error().display());
          continue;
        }
        const Attributes attributes = attributes_of(path);
        if (attributes.error != 0) {
          pages.unknown("无法核对安装 " + row.id + ": " +
                        AppError::io_from_errno(attributes.error, "读取文件属性").display());
        } else if (!attributes.exists) {
          pages.evidence(CauseKind::MissingFile, *text, "enabled 安装 " + row.id + " 的记录文件不存在", "install_record",
                         "启用安装记录中的文件不存在；记录可能陈旧，未自动重装");
        } else if (attributes.directory || attributes.link) {
          pages.unknown("安装 " + row.id + " 的文件记录实际不是普通文件。");
        }
      }
    }
  }
}

Status check_transactions(LayoutPages& pages, const db::ManagerDb& db, const GameFileScope& scope, std::stop_token stop) {
  // Newest first, with id breaking ties. After the row ("10:00", "b"), the row comparison still
  // admits ("10:00", "a"), which a cursor on created_at alone would skip.
  constexpr std::string_view kSql =
      "SELECT id,status,created_at FROM file_transactions\n"
      "                WHERE game_id=?1 AND status IN ('applying','rolling_back','recovery_failed','failed')\n"
      "                  AND (?2 IS NULL OR (created_at,id)<(?2,?3)) ORDER BY created_at DESC,id DESC LIMIT 32";
  struct Row {
    std::string id;
    std::string status;
    std::string created_at;
  };
  std::optional<std::string> created_at;
  std::optional<std::string> id;
  while (true) {
    if (util::job_stopping(stop)) return fail(AppError::cancelled());
    std::vector<Row> rows;
    {
      auto locked = db.lock();
      auto read = locked->query_all(kSql, {scope.game.id, created_at, id}, [](const db::Row& row) -> Result<Row> {
        auto a = row.get<std::string>(0);
        if (!a) return fail(std::move(a.error()));
        auto b = row.get<std::string>(1);
        if (!b) return fail(std::move(b.error()));
        auto c = row.get<std::string>(2);
        if (!c) return fail(std::move(c.error()));
        return Row{std::move(*a), std::move(*b), std::move(*c)};
      });
      if (!read) return fail(std::move(read.error()));
      rows = std::move(*read);
    }
    if (rows.empty()) return {};
    for (const auto& row : rows) {
      if (auto ok = pages.next_item(); !ok) return ok;
      // Both halves of the cursor must move together, since the query compares them as one pair.
      created_at = row.created_at;
      id = row.id;
      pages.evidence(CauseKind::Transaction, "database:file_transactions", row.id + ": " + row.status, "database",
                     "存在失败或尚未恢复的文件事务；不证明它是本次故障根因");
    }
  }
}

}  // namespace

// On an error the unfinished page is dropped, while pages handed over earlier stay with their
// receiver.
Result<DiagnosticSummary> check_adapter_layout(const db::ManagerDb& db, const LayoutCheckInputs& inputs,
                                               DiagnosticSummary page, std::stop_token stop) {
  LayoutPages pages(inputs, std::move(page), stop);
  if (auto ok = check_markers(pages, *inputs.scope); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_install_files(pages, db, inputs, stop); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_transactions(pages, db, *inputs.scope, stop); !ok) return fail(std::move(ok.error()));
  return pages.finish();
}

}  // namespace vlm::diagnostics
