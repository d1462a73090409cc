/*
 * Turns one page of read files into a diagnosis: evidence, the causes it supports, advice, and a
 * list of what stays unknown. diagnostic_summary runs the checks over the records; they report
 * through add_evidence and add_unknown, which escape and cut the texts, and diagnostic_advice
 * comes last because it derives advice and status from the finished causes. A summary too large
 * for one page can then go through split_summary_by_evidence and page_fabric_mods, which give the
 * earlier pages to a callback and return the last one. Apart from constant tables, the state lives
 * in the summary that is passed along.
 */
#include "mods/diagnostics/summary.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>

#include "core/paths/on_disk_spelling.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "games/adapters/validate.hpp"
#include "mods/diagnostics/diagnostic_paths.hpp"
#include "mods/diagnostics/log_lines.hpp"
#include "mods/diagnostics/text_decoding.hpp"

namespace vlm::diagnostics {
namespace {

// Given as the evidence limit by the checks here, so nothing is dropped while evidence is
// collected; the page size is applied afterwards by split_summary_by_evidence.
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

constexpr std::string_view kNoRuntimeCheckText =
    "没有运行游戏或校验加载器 ABI；没有完整依赖解算、存档兼容性验证或自动排序。";
constexpr std::string_view kNoHistoryText =
    "没有读取聊天/工具历史作为游戏故障证据，也没有将诊断结果写入历史；由调用方按会话权限记录。";
constexpr std::string_view kBethesdaScopeText =
    "插件诊断只在有界范围内读取 Plugins.txt 声明的 loose 插件 TES4 MAST；不验证 MO2/VFS、非默认配置、归档/BSA/BA2、ESL slot 或完整有效顺序。";
constexpr std::string_view kBg3ScopeText =
    "BG3 modsettings.lsx 只核对配置内部的 UUID/LSX 结构；不映射 PAK、不验证依赖、实际顺序或加载状态。";
constexpr std::string_view kIssuesText = "部分适配日志或顺序根未登记/不可读，不能据此断言加载器缺失。";
constexpr std::string_view kUnregisteredRootsPrefix = "用户管理根 ";
constexpr std::string_view kUnregisteredRootsSuffix =
    " 尚未登记，未读取其中的日志或加载顺序；请在「用户管理目录」中选择并添加。";
constexpr std::string_view kUnreadFilesText =
    "部分文件缺失、拒绝读取、为二进制或编码不支持；具体状态见 files，不能将其当作无错误日志。";
constexpr std::string_view kTruncatedText = "证据受到文件、字节、行数或目录项上限限制；未检查部分内容。";
constexpr std::string_view kNothingReadText = "没有读取到非空日志/顺序内容；无法确认本次故障。";

constexpr std::string_view kFabricFailureText = "Fabric 日志记录了依赖解析失败；未确定具体冲突或修复方案";
constexpr std::string_view kVersionText = "日志提示运行时/游戏/模组版本可能不兼容；未验证实际版本约束";
constexpr std::string_view kDependencyText = "日志提示可能缺少依赖或存在不兼容依赖；未解算版本或自动下载";
constexpr std::string_view kMissingFileText = "日志报告文件缺失；未将日志中的任意路径作为读取或修复目标";
constexpr std::string_view kLoaderText = "日志提示加载器或模组加载失败；可能有其他根因，未执行程序验证";

constexpr std::string_view kUnsafePluginText = "插件列表包含非插件名/不安全条目；没有把条目当成路径访问";
constexpr std::string_view kDuplicatePluginText = "插件列表存在重复名称；未自动重排或删除条目";
constexpr std::string_view kAbsentPluginText = "启用列表中的插件文件在当前布局中不存在（文件名不区分大小写）";
constexpr std::string_view kNotRegularPluginText = "启用的插件名对应的目标不是普通文件";

struct PhraseGroup {
  std::optional<CauseKind> kind;  // none: the negative group
  std::string_view slug;          // empty: every game
  // Must be in lower case, since they are searched in the lowered line.
  std::vector<std::string_view> phrases;
  std::string_view summary;
};

// The first group with a match settles a line, so the order matters. The negative phrases come
// first because "no missing dependencies" contains "missing dependencies" and would otherwise
// count as a Dependency cause. The loader group comes last, so "could not load X: missing
// dependency" is filed under the more telling Dependency.
const std::vector<PhraseGroup>& phrase_groups() {
  static const std::vector<PhraseGroup> groups = {
      {std::nullopt,
       "",
       {"no errors", "0 errors", "no missing dependencies", "all dependencies satisfied", "no version mismatch"},
       ""},
      {CauseKind::Version,
       "",
       {"unsupported runtime", "runtime version mismatch", "wrong game version", "incompatible version",
        "compiled against a different version", "newer version of skyrim", "newer version of fallout", "unsupported version",
        "requires version"},
       kVersionText},
      {CauseKind::Version,
       "minecraft-java",
       {"unsupportedclassversionerror", "requires java", "class file version"},
       kVersionText},
      {CauseKind::Dependency,
       "",
       {"missing dependency", "missing dependencies", "requires the following mods", "could not find required mod",
        "missing master", "mandatory dependencies", "mod resolution encountered an incompatible mod set"},
       kDependencyText},
      {CauseKind::Dependency, "stardew-valley", {"requires mods which aren't installed"}, kDependencyText},
      {CauseKind::Dependency, "minecraft-java", {"incompatible mods found"}, kDependencyText},
      {CauseKind::MissingFile,
       "",
       {"filenotfoundexception", "no such file or directory", "file not found", "could not find file", "missing file"},
       kMissingFileText},
      {CauseKind::Loader,
       "",
       {"failed to load", "could not load", "loader not found", "not loaded", "skipped mods", "failed to initialize"},
       kLoaderText},
  };
  return groups;
}

struct AdviceRow {
  CauseKind kind;
  std::string_view text;
};
// Row order is the order of the suggestions. CauseKind::Unknown has no row, so the placeholder
// cause gets no advice.
constexpr std::array<AdviceRow, 6> kAdvice = {{
    {CauseKind::Loader, "核对实际启动方式、加载器安装说明和失败上下文；不要仅凭缺失日志安装加载器。"},
    {CauseKind::Version, "记录游戏、加载器、Java/原生运行时和模组的实际版本，按作者兼容表核对；不猜测应升级还是降级。"},
    {CauseKind::Dependency, "核对依赖名称、来源、版本约束和启用状态；安装包来源及授权确认后另生成事务计划。"},
    {CauseKind::MissingFile, "核对安装记录和来源包；有已验证来源时再输出逐文件 FileOps 计划。不要复制未知日志路径。"},
    {CauseKind::LoadOrder, "备份并核对当前插件列表、依赖与官方固定顺序；本诊断不执行排序或重写列表。"},
    {CauseKind::Transaction, "先检查待恢复/失败事务及其 journal，使用现有恢复流程；诊断不会自动回滚或声称恢复完成。"},
}};

void classify_lines(DiagnosticSummary& summary, const SummaryContext& context, const SummaryLimits& limits,
                    const FileRecord& record, const std::set<std::uint64_t>& skipped_lines) {
  for (const auto& line : record.lines) {
    // skipped_lines holds log lines that already gave a Fabric finding; judging them here would
    // report them twice.
    if (line.truncated || skipped_lines.contains(line.number)) continue;
    const std::string lower = util::lower_case_full(line.text);
    for (const auto& group : phrase_groups()) {
      if (!group.slug.empty() && group.slug != context.adapter_slug) continue;
      const bool hit = std::ranges::any_of(group.phrases,
                                           [&](std::string_view p) { return lower.find(p) != std::string::npos; });
      if (!hit) continue;
      // A match in the negative group adds nothing but still reaches the break, which shields the
      // line from the later groups.
      if (group.kind) {
        add_evidence(summary, limits.line_chars, kUnlimited, *group.kind, Basis::Heuristic, record.file, line.number,
                     line.text, "log", group.summary);
      }
      break;
    }
  }
}

// The extension of a plugin name's last component: after its last dot, none when the only dot
// is the first character.
std::string_view plugin_extension(std::string_view name) {
  // A dot in a folder name must not count: in "mods.esp/readme" the last component is "readme",
  // which has no extension.
  const auto slash = name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

bool is_plugin_extension(std::string_view extension) {
  std::string lower(extension);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "esp" || lower == "esm" || lower == "esl";
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// First checks the list lines against the Data folder, then turns the master findings of the
// reading into causes. The second half needs no folder and runs even when data_root fails.
void check_plugin_list(DiagnosticSummary& summary, const SummaryContext& context, const SummaryLimits& limits,
                       const FileRecord& record) {
  const auto evidence = [&](CauseKind kind, const LineRecord& line, std::string_view text) {
    add_evidence(summary, limits.line_chars, kUnlimited, kind, Basis::Observed, record.file, line.number, line.text,
                 "load_order", text);
  };
  // A context without a data_root function takes the same way as a failed lookup: the error
  // becomes an unknown and the checks of the list lines are left out.
  auto data = context.data_root ? context.data_root() : Result<std::filesystem::path>(fail(AppError::not_found("data")));
  if (!data) {
    add_unknown(summary, data.error().display());
  } else {
    // Holds the lowered names of enabled and disabled entries alike, so "Foo.esp" and "*foo.ESP"
    // are duplicates.
    std::set<std::string> seen;
    for (const auto& line : record.lines) {
      if (line.truncated) continue;
      std::string_view name = trim(line.text);
      if (name.empty() || name.starts_with("#")) continue;
      const bool enabled = name.starts_with("*");
      // In "* Foo.esp" a blank is left in front once the star is removed, hence the second trim.
      if (enabled) name = trim(name.substr(1));
      // This has to come before the name is joined to the data folder: an entry that isn't a
      // single file name ending in esp, esm or esl gets evidence but no file access.
      const bool unsafe = !adapters::validate_package_relative_path(name, false) ||
                          name.find('/') != std::string_view::npos || !is_plugin_extension(plugin_extension(name));
      if (unsafe) {
        evidence(CauseKind::LoadOrder, line, kUnsafePluginText);
        continue;
      }
      if (!seen.insert(util::lower_case_full(name)).second) evidence(CauseKind::LoadOrder, line, kDuplicatePluginText);
      // A disabled entry may name an absent file without that being a finding.
      if (!enabled) continue;
      const std::filesystem::path path = paths::on_disk_spelling_or_join(*data, name);
      // A missing file is evidence, any other error is an unknown: a path that can't be checked
      // says nothing about whether the plugin is there.
      if (auto ok = resolve_diagnostic_path(context.roots, path); !ok) {
        if (ok.error().kind() == ErrorKind::Io && ok.error().os_kind() == "not found") {
          evidence(CauseKind::MissingFile, line, kAbsentPluginText);
        } else {
          add_unknown(summary, "无法校验插件 " + std::string(name) + ": " + ok.error().display());
        }
        continue;
      }
      struct stat st {};
      // lstat does not follow links, so the check below sees a link as a link, even if it leads to
      // a real plugin.
      if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        // ENOTDIR means that a leading part of the path is no directory, so the plugin can't be
        // there either.
        if (err == ENOENT || err == ENOTDIR) {
          evidence(CauseKind::MissingFile, line, kAbsentPluginText);
        } else {
          add_unknown(summary,
                      "无法校验插件 " + std::string(name) + ": " + AppError::io_from_errno(err, "读取插件属性").display());
        }
        continue;
      }
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) evidence(CauseKind::MissingFile, line, kNotRegularPluginText);
    }
  }
  if (record.bethesda) summary.bethesda_plugins = record.bethesda;
  for (const auto& finding : record.master_findings) {
    std::string joined;
    for (const auto& master : finding.masters) joined += (joined.empty() ? "" : ", ") + master;
    const std::string head = finding.plugin_name + " (" + finding.plugin_path + ") 的 TES4 MAST 主文件";
    switch (finding.kind) {
      case MasterFinding::Kind::MissingMasters:
        add_evidence(summary, limits.line_chars, kUnlimited, CauseKind::Dependency, Basis::Observed, finding.list_file,
                     finding.list_line, head + "不存在: " + joined, "bethesda_plugin_header",
                     "插件头声明的主文件在当前 Data 布局中缺失；未验证 MO2/VFS 或完整游戏加载状态");
        break;
      case MasterFinding::Kind::DisabledMasters:
        add_evidence(summary, limits.line_chars, kUnlimited, CauseKind::Dependency, Basis::Observed, finding.list_file,
                     finding.list_line, head + "已列出但未启用: " + joined, "bethesda_plugin_order",
                     "主文件存在且被 Plugins.txt 声明，但当前条目未启用；未验证 MO2/VFS 或完整游戏加载状态");
        break;
      case MasterFinding::Kind::MastersAfterPlugin:
        add_evidence(summary, limits.line_chars, kUnlimited, CauseKind::LoadOrder, Basis::Observed, finding.list_file,
                     finding.list_line, head + "排在插件之后: " + joined, "bethesda_plugin_order",
                     "仅核对 Plugins.txt 声明顺序；未排序、未验证 LOOT、ESL 槽位、MO2/VFS 或游戏实际加载状态");
        break;
    }
  }
}

}  // namespace

// An evidence count of 0 becomes 1 and 500 becomes 128. line_chars has no lower bound: 0 gives
// empty evidence texts.
SummaryLimits summary_limits(std::uint64_t max_line_chars, std::uint64_t max_evidence) {
  SummaryLimits limits;
  limits.line_chars = static_cast<std::size_t>(std::min<std::uint64_t>(max_line_chars, 8192));
  limits.evidence_page = static_cast<std::size_t>(std::clamp<std::uint64_t>(max_evidence, 1, 128));
  return limits;
}

std::pair<std::string, bool> sanitize_diagnostic_text(std::string_view text, std::size_t max_chars) {
  std::u32string decoded;
  if (auto all = decode_all(TextEncoding::Utf8,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    decoded = std::move(*all);
  } else {
    // Not UTF-8: every byte stands for itself, so nothing unescaped slips through.
    for (unsigned char byte : text) decoded.push_back(byte);
  }
  std::u32string out;
  bool cut = false;
  std::size_t chars = 0;
  const auto put = [&](char32_t c) {
    if (chars >= max_chars) {
      cut = true;
      return;
    }
    out.push_back(c);
    ++chars;
  };
  for (char32_t c : decoded) {
    if ((c < 0x20 && c != U'\t') || needs_line_escape(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
      // The loop over the literal also visits its closing zero, which the test leaves out.
      for (char32_t e : U"\\u{")
        if (e) put(e);
      for (const char* h = hex; *h; ++h) put(static_cast<char32_t>(*h));
      put(U'}');
    } else {
      put(c);
    }
  }
  return {to_utf8(out), cut};
}

// Adds one piece of evidence and ties it to a cause. A cause with the same kind, basis and summary
// text gets one more id; otherwise a new cause is made, so causes stand in the order of their
// first evidence. At the limit nothing is added and the page is marked as truncated.
void add_evidence(DiagnosticSummary& summary, std::size_t line_chars, std::size_t evidence_limit, CauseKind kind,
                  Basis basis, std::string file, std::optional<std::uint64_t> line, std::string_view text,
                  std::string source, std::string_view cause_summary) {
  if (summary.evidence.size() >= evidence_limit) {
    summary.logs.truncated = true;
    return;
  }
  // Derived from the size, so removing evidence between calls would give the same id twice.
  std::string id = "e" + std::to_string(summary.evidence.size() + 1);
  summary.evidence.push_back(
      {id, std::move(file), line, sanitize_diagnostic_text(text, line_chars).first, std::move(source)});
  for (auto& cause : summary.causes) {
    if (cause.kind == kind && cause.basis == basis && cause.summary == cause_summary) {
      cause.evidence_ids.push_back(std::move(id));
      return;
    }
  }
  summary.causes.push_back({kind, basis, std::string(cause_summary), {std::move(id)}});
}

void add_unknown(DiagnosticSummary& summary, std::string_view text) {
  // Escaped and cut first, so that duplicates are compared in the form in which they are stored.
  auto [clean, cut] = sanitize_diagnostic_text(text, kMaxUnknownChars);
  if (cut) summary.logs.truncated = true;
  if (std::ranges::find(summary.unknowns, clean) != summary.unknowns.end()) return;
  // The last place is held back. With kMaxUnknowns - 1 entries, the next new text is replaced by
  // kUnknownsFullText, and those after it are dropped.
  if (summary.unknowns.size() >= kMaxUnknowns - 1) {
    summary.logs.truncated = true;
    if (summary.unknowns.size() == kMaxUnknowns - 1) summary.unknowns.emplace_back(kUnknownsFullText);
    return;
  }
  summary.unknowns.push_back(std::move(clean));
}

// Can be run again on the same summary: the old placeholder and suggestions go first.
// split_summary_by_evidence relies on this when a page that already had advice is left with fewer
// causes.
void diagnostic_advice(DiagnosticSummary& summary) {
  std::erase_if(summary.causes, [](const DiagnosticCause& c) { return c.kind == CauseKind::Unknown; });
  summary.repair_suggestions.clear();
  for (const auto& row : kAdvice) {
    if (std::ranges::any_of(summary.causes, [&](const DiagnosticCause& c) { return c.kind == row.kind; })) {
      summary.repair_suggestions.push_back({row.kind, std::string(row.text), true, std::nullopt});
    }
  }
  if (!summary.causes.empty()) {
    summary.status = "findings";
  } else {
    summary.causes.push_back({CauseKind::Unknown, Basis::Unknown, std::string(kPlaceholderCauseText), {}});
  }
}

DiagnosticSummary new_diagnostic_summary(const SummaryContext& context) {
  DiagnosticSummary summary;
  summary.game_id = context.game_id;
  summary.status = "unknown";
  if (context.new_log_page) summary.logs = context.new_log_page();
  return summary;
}

// Fabric findings are added before the file loop, so they get the lowest ids and come first after
// a split by evidence.
Result<DiagnosticSummary> diagnostic_summary(const SummaryContext& context, const SummaryLimits& limits, LogReport page,
                                             std::stop_token stop) {
  std::optional<FabricStartup> fabric_startup;
  // Both pointers lead into page.files. They stay valid after the page is moved into the summary,
  // because moving a vector keeps its elements in place; from then on no file may be added or
  // removed while they are in use.
  const FabricLogAnalysis* fabric = nullptr;
  const FileRecord* fabric_record = nullptr;
  if (context.adapter_slug == "minecraft-java") {
    const auto latest = context.game_root / "logs" / "latest.log";
    for (const auto& record : page.files) {
      if (record.kind != FileKind::Log || record.path != latest) continue;
      if (record.fabric) {
        fabric_startup = record.fabric->startup;
        fabric = &*record.fabric;
        fabric_record = &record;
      } else if (record.status != ReadStatus::Read) {
        // A file that was read but has no analysis doesn't come here and leaves the section empty.
        FabricStartup unavailable;
        unavailable.status = FabricStatus::Unavailable;
        unavailable.file = "logs/latest.log";
        unavailable.modified_at = record.modified_at;
        fabric_startup = std::move(unavailable);
      }
      break;
    }
  }

  DiagnosticSummary summary;
  summary.game_id = context.game_id;
  summary.status = "unknown";
  summary.logs = std::move(page);
  summary.unknowns = {std::string(kNoRuntimeCheckText), std::string(kNoHistoryText)};
  summary.fabric_startup = std::move(fabric_startup);

  std::set<std::uint64_t> fabric_lines;
  if (fabric && fabric->failure_line) {
    if (!fabric->findings.empty()) {
      for (const auto& finding : fabric->findings) {
        fabric_lines.insert(finding.line.number);
        add_evidence(summary, limits.line_chars, kUnlimited, CauseKind::Dependency, Basis::Observed, fabric_record->file,
                     finding.line.number, finding.line.text, "fabric_dependency", finding.message);
      }
    } else {
      add_evidence(summary, limits.line_chars, kUnlimited, CauseKind::Dependency, Basis::Observed, fabric_record->file,
                   fabric->failure_line->number, fabric->failure_line->text, "fabric_startup", kFabricFailureText);
    }
  }

  bool any_unread = false;
  bool any_lines = false;
  for (const auto& record : summary.logs.files) {
    // Asked once for each file; on a stop the evidence gathered so far is given up.
    if (stop.stop_requested()) return fail(AppError::cancelled());
    if (record.status != ReadStatus::Read) {
      any_unread = true;
      continue;
    }
    if (!record.lines.empty()) any_lines = true;
    if (record.kind == FileKind::Log) {
      static const std::set<std::uint64_t> none;
      // Line numbers mean something only within their file, so the skip list applies to records
      // with the same path and to no other log.
      const bool same = fabric_record && record.path == fabric_record->path;
      classify_lines(summary, context, limits, record, same ? fabric_lines : none);
    } else if (context.load_order_kind == records::LoadOrderKind::BethesdaPlugins) {
      check_plugin_list(summary, context, limits, record);
    }
    if (record.bg3) {
      if (record.bg3->refusal) add_unknown(summary, *record.bg3->refusal);
      for (const auto& finding : record.bg3->findings) {
        const auto line = std::ranges::find(record.lines, finding.line, &LineRecord::number);
        add_evidence(summary, limits.line_chars, kUnlimited, CauseKind::LoadOrder, Basis::Observed, record.file,
                     finding.line, line == record.lines.end() ? std::string_view() : std::string_view(line->text),
                     "load_order", finding.message);
      }
    }
  }

  if (context.load_order_kind == records::LoadOrderKind::BethesdaPlugins) add_unknown(summary, kBethesdaScopeText);
  if (context.load_order_kind == records::LoadOrderKind::Bg3ModSettings) add_unknown(summary, kBg3ScopeText);
  if (!summary.logs.issues.empty()) add_unknown(summary, kIssuesText);
  // Name the user roots still to be registered, so the user knows which folder to add.
  std::set<std::string> unregistered;
  // The id is part of the text searched for, so an issue whose message speaks of another root does
  // not count. The set drops repeated ids and sorts them.
  for (const auto& issue : summary.logs.issues) {
    if (issue.message.find(std::string(kUserRootUnregisteredPrefix) + issue.root) != std::string::npos) {
      unregistered.insert(issue.root);
    }
  }
  if (!unregistered.empty()) {
    std::string ids;
    for (const auto& id : unregistered) ids += (ids.empty() ? "" : "、") + id;
    add_unknown(summary, std::string(kUnregisteredRootsPrefix) + ids + std::string(kUnregisteredRootsSuffix));
  }
  if (any_unread) add_unknown(summary, kUnreadFilesText);
  // Read this late because add_unknown in the lines above can still set the flag.
  if (summary.logs.truncated) add_unknown(summary, kTruncatedText);
  if (!any_lines) add_unknown(summary, kNothingReadText);
  diagnostic_advice(summary);
  return summary;
}

// Deals the evidence out in order: 70 pieces with a page size of 32 give pages of 32, 32 and 6.
// The first two go to hand_over and the third is returned, so the caller still has to deliver that
// one.
Result<DiagnosticSummary> split_summary_by_evidence(const SummaryContext& context, DiagnosticSummary summary,
                                                    std::size_t page_size, const SummaryHandOver& hand_over) {
  // With 0 the loop below would never advance.
  page_size = std::max<std::size_t>(page_size, 1);
  if (summary.evidence.size() <= page_size) return summary;
  std::vector<DiagnosticEvidence> evidence = std::move(summary.evidence);
  const std::vector<DiagnosticCause> causes = std::move(summary.causes);
  summary.evidence.clear();
  summary.causes.clear();
  std::size_t next = 0;
  DiagnosticSummary page = std::move(summary);
  while (true) {
    const std::size_t end = std::min(evidence.size(), next + page_size);
    std::set<std::string> ids;
    for (std::size_t k = next; k < end; ++k) {
      ids.insert(evidence[k].id);
      page.evidence.push_back(std::move(evidence[k]));
    }
    next = end;
    page.causes.clear();
    for (const auto& cause : causes) {
      // Works on a copy, as each page filters the full list anew: a cause with "e1" and "e40"
      // appears on pages one and two when the page size is 32.
      DiagnosticCause kept = cause;
      std::erase_if(kept.evidence_ids, [&](const std::string& id) { return !ids.contains(id); });
      if (!kept.evidence_ids.empty()) page.causes.push_back(std::move(kept));
    }
    diagnostic_advice(page);
    // Tested before a new page is made, so 64 pieces at 32 a page give two pages and no empty
    // third.
    if (next == evidence.size()) return page;
    DiagnosticSummary fresh = new_diagnostic_summary(context);
    fresh.fabric_startup = std::move(page.fabric_startup);
    fresh.bethesda_plugins = std::move(page.bethesda_plugins);
    // An optional that was moved from still holds a value. Without the resets this page would be
    // written with emptied sections instead of none.
    page.fabric_startup.reset();
    page.bethesda_plugins.reset();
    if (auto ok = hand_over(std::move(page)); !ok) return fail(std::move(ok.error()));
    page = std::move(fresh);
  }
}

// Splits the mods as the function above splits the evidence. With 2N + 1 mods, N being
// kFabricModsPerPage, the loop runs for N and 2N and gives pages of N, N and 1 mods.
Result<DiagnosticSummary> page_fabric_mods(const SummaryContext& context, DiagnosticSummary summary,
                                           const SummaryHandOver& hand_over) {
  if (!summary.fabric_startup || summary.fabric_startup->mods.size() <= kFabricModsPerPage) return summary;
  std::vector<FabricModEntry> mods = std::move(summary.fabric_startup->mods);
  // Taken after the mods were moved out, so the pattern for the later pages holds just the other
  // fields.
  FabricStartup section = *summary.fabric_startup;
  section.mods.clear();
  summary.fabric_startup->mods.assign(std::make_move_iterator(mods.begin()),
                                      std::make_move_iterator(mods.begin() + kFabricModsPerPage));
  DiagnosticSummary page = std::move(summary);
  for (std::size_t next = kFabricModsPerPage; next < mods.size(); next += kFabricModsPerPage) {
    if (auto ok = hand_over(std::move(page)); !ok) return fail(std::move(ok.error()));
    // Later pages carry the section and the context's log report, but no causes or evidence, and
    // their status stays "unknown".
    page = new_diagnostic_summary(context);
    page.fabric_startup = section;
    const std::size_t end = std::min(mods.size(), next + kFabricModsPerPage);
    page.fabric_startup->mods.assign(std::make_move_iterator(mods.begin() + static_cast<std::ptrdiff_t>(next)),
                                     std::make_move_iterator(mods.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return page;
}

}  // namespace vlm::diagnostics
