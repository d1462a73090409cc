/*
 * Recognises Fabric Loader startup output in a log and reduces it to a startup status, the
 * reported mod list and any dependency findings. Work runs in two passes: collect_fabric_line
 * takes the log's lines in file order and keeps the few that matter, then parse_fabric_log
 * interprets the retained lines. Both passes share the same line predicates, so a change to one
 * predicate shifts what is kept and what is understood together. Loose predicates decide whether a
 * line counts at all, and strict parsers decide whether its values are used. Text that departs
 * from the expected grammar yields a weaker status or no findings, not a guess.
 */
#include "mods/diagnostics_fabric/fabric_log.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

namespace vlm::diagnostics {
namespace {

constexpr std::size_t kMaxRetainedBytes = 1024;
// Serves as the collector's budget after a failure line and as the largest offset Block::at
// accepts. The two uses must agree, or the parser would look for lines that were not kept.
constexpr std::uint64_t kFailureBlockLines = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }

// The empty check matters because all_of is true for an empty range, which would let a missing
// number pass.
bool all_digits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_digit); }

bool is_thread_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::ranges::all_of(text,
                             [](char c) { return is_alnum(c) || c == ' ' || c == '#' || c == '-' || c == '.' || c == '_'; });
}

// Unlike a thread name, a logger name may hold a slash, as in "FabricLoader/Resolution".
bool is_logger_name(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::ranges::all_of(text,
                             [](char c) { return is_alnum(c) || c == '$' || c == '-' || c == '.' || c == '/' || c == '_'; });
}

bool is_level(std::string_view level) {
  return level == "INFO" || level == "WARN" || level == "TRACE" || level == "DEBUG" || level == "ERROR" || level == "FATAL";
}

std::string_view trim_leading_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// Empty text counts as blank too, so parse_quoted_mod refuses an empty name through this test.
bool is_blank(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; });
}

// A main-thread line of this level whose logger is absent or one of the given names.
std::optional<ParsedLogLine> main_line(std::string_view text, std::string_view level,
                                       std::initializer_list<std::string_view> loggers) {
  auto parsed = parse_loader_log_line(text);
  if (!parsed || parsed->thread != "main" || parsed->level != level) return std::nullopt;
  // The logger is checked only when the line carries one, because the "]: " layout has none.
  if (parsed->logger && std::ranges::find(loggers, *parsed->logger) == loggers.end()) return std::nullopt;
  return parsed;
}

// Deliberately broader than valid_startup: a line with an odd or missing version still counts as a
// startup, so that two of them make the log ambiguous. For truncated lines it also accepts text
// that could be the beginning of a startup message.
bool is_startup_candidate(const LineRecord& line) {
  const auto parsed = main_line(line.text, "INFO", {"FabricLoader/GameProvider"});
  if (!parsed) return false;
  const std::string_view m = parsed->message;
  const bool t = line.truncated;
  constexpr std::string_view kLoading = "Loading Minecraft";
  if (m.size() >= 17 && m.starts_with(kLoading)) {
    // "Loading Minecraft" is 17 characters long; a message that ends right there can be a startup
    // only if the rest was cut off.
    if (m.size() == 17) return t;
    if (m[17] != ' ') return false;
    const std::string_view r = m.substr(18);
    if (r.find(" with Fabric Loader") != std::string_view::npos) return true;
    // Covers a message with no game version, where the loader phrase follows directly.
    // valid_startup refuses it later.
    if (r.size() >= 18 && r.starts_with("with Fabric Loader")) return true;
    const auto space = r.find(' ');
    if (space == std::string_view::npos) return t;
    const std::string_view tail = r.substr(space + 1);
    const bool hit = tail.size() >= 11 && tail.starts_with("with Fabric");
    if (hit || !t) return hit;
    // A cut line may stop inside the phrase. For "Loading Minecraft 1.20.1 wi" the tail is "wi", a
    // prefix of "with Fabric Loader", so it counts when truncated and not when whole.
    return tail.size() <= 18 && std::string_view("with Fabric Loader").starts_with(tail);
  }
  // At least 12 characters, "Loading Mine", are required because a shorter cut such as "Loading "
  // could equally begin a mod list header.
  return t && m.size() >= 12 && m.size() <= 17 && kLoading.starts_with(m);
}

struct Startup {
  std::string game_version;
  std::string loader_version;
};

// Takes whole lines only and splits around the loader phrase: "Loading Minecraft 1.20.1 with
// Fabric Loader 0.15.0" gives "1.20.1" and "0.15.0". Both parts must be version tokens, so
// trailing words make the line invalid.
std::optional<Startup> valid_startup(const LineRecord& line) {
  if (line.truncated || !is_startup_candidate(line)) return std::nullopt;
  // The dereference relies on is_startup_candidate having just parsed the same text successfully.
  const std::string_view m = parse_loader_log_line(line.text)->message;
  constexpr std::string_view kPrefix = "Loading Minecraft ";
  constexpr std::string_view kWith = " with Fabric Loader ";
  if (!m.starts_with(kPrefix)) return std::nullopt;
  const auto at = m.find(kWith, kPrefix.size());
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view game = m.substr(kPrefix.size(), at - kPrefix.size());
  const std::string_view loader = m.substr(at + kWith.size());
  if (!is_version_token(game) || !is_version_token(loader)) return std::nullopt;
  return Startup{std::string(game), std::string(loader)};
}

// Recognises a header more loosely than parse_declared_mod_count reads it, accepting extra spaces
// or a missing colon. Such a header still marks the place of the list but has no count.
bool is_mod_list_header(const LineRecord& line) {
  const auto parsed = main_line(line.text, "INFO", {"FabricLoader"});
  if (!parsed) return false;
  const std::string_view m = parsed->message;
  const bool t = line.truncated;
  if (!m.starts_with("Loading ")) return false;
  const std::string_view r = trim_leading_spaces(m.substr(8));
  const auto space = r.find(' ');
  if (space == std::string_view::npos) return t && all_digits(r);
  const std::string_view number = r.substr(0, space);
  const std::string_view tail = trim_leading_spaces(r.substr(space + 1));
  // The colon settles the matter before the number is checked, so "Loading x mods:" is a header as
  // well.
  if (tail.starts_with("mod:") || tail.starts_with("mods:")) return true;
  if (!all_digits(number)) return false;
  // The cut may fall anywhere in the word, including before it: an empty tail is a prefix of both
  // forms.
  if (t) return std::string_view("mod:").starts_with(tail) || std::string_view("mods:").starts_with(tail);
  return tail == "mod" || tail == "mods";
}

// Accepts just "Loading N mod:" or "Loading N mods:" with single spaces. A number that overflows
// or exceeds kMaxFabricMods gives no count, which also bounds the number of lines the collector
// keeps for a list.
std::optional<std::uint64_t> parse_declared_mod_count(std::string_view m) {
  if (!m.starts_with("Loading ")) return std::nullopt;
  const std::string_view rest = m.substr(8);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(0, space);
  const std::string_view tail = rest.substr(space + 1);
  if (!all_digits(digits) || (tail != "mod:" && tail != "mods:")) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > kMaxFabricMods) return std::nullopt;
  return value;
}

bool is_resolution_failure(const LineRecord& line) {
  const auto parsed = main_line(line.text, "WARN", {"FabricLoader/Resolution"});
  if (!parsed) return false;
  constexpr std::string_view kFailed = "Mod resolution failed";
  const std::string_view m = parsed->message;
  if (m == kFailed) return true;
  // A truncated line needs at least the 14 characters of "Mod resolution"; the upper bound of 21
  // is the full message.
  return line.truncated && m.size() >= 14 && m.size() <= 21 && m.starts_with("Mod resolution") && kFailed.starts_with(m);
}

// Saturates at 255. Wrapping to 0 would drop the counts below the collector's limit of 3 and start
// retention again.
std::uint8_t bump(std::uint8_t count) { return count == 255 ? count : static_cast<std::uint8_t>(count + 1); }

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string utf8_prefix(std::string_view text, std::size_t limit) {
  // If the first byte left out is a UTF-8 continuation byte, the cut would split a character, so
  // the end moves back. With three ASCII letters, a two-byte character and a limit of 4, the
  // result is the three letters.
  std::size_t end = std::min(limit, text.size());
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// ---- Failure block ----

// The retained lines as a run of consecutive line numbers from the failure line on.
class Block {
 public:
  // Holds a reference, so the vector must outlive the block and stay unchanged while it is in use.
  Block(const std::vector<LineRecord>& lines, std::size_t start) : lines_(lines), start_(start) {}
  // Line a+offset, when it is retained, whole, numbered in sequence and within the block.
  const LineRecord* at(std::uint64_t offset) const {
    if (offset > kFailureBlockLines) return nullptr;
    const std::size_t index = start_ + static_cast<std::size_t>(offset);
    if (index >= lines_.size()) return nullptr;
    const LineRecord& line = lines_[index];
    if (line.truncated || line.number != lines_[start_].number + offset) return nullptr;
    return &line;
  }

 private:
  const std::vector<LineRecord>& lines_;
  std::size_t start_;
};

// Accepts null so that the result of Block::at can be passed straight in; a missing line and a
// line of the wrong kind look the same to the caller.
std::optional<std::string_view> info_message(const LineRecord* line) {
  if (!line) return std::nullopt;
  auto parsed = main_line(line->text, "INFO", {"FabricLoader/Resolution"});
  if (!parsed) return std::nullopt;
  return parsed->message;
}

// Peels the line from the left. The file argument ends in a colon, so in
// "(FormattedException.java:63)" what remains is "63", which must be digits. After the parenthesis
// comes nothing, or a bracketed suffix introduced by " ~" or " [".
bool is_loader_stack_frame(std::string_view line, std::string_view method, std::string_view file) {
  constexpr std::string_view kPrefix = "\tat net.fabricmc.loader.impl.";
  if (!line.starts_with(kPrefix)) return false;
  line.remove_prefix(kPrefix.size());
  if (!line.starts_with(method)) return false;
  line.remove_prefix(method.size());
  if (!line.starts_with("(")) return false;
  line.remove_prefix(1);
  const auto close = line.find(')');
  if (close == std::string_view::npos) return false;
  const std::string_view inside = line.substr(0, close);
  // The prefix test must come first: substr throws when file is longer than the text inside the
  // parentheses.
  if (!inside.starts_with(file) || !all_digits(inside.substr(file.size()))) return false;
  const std::string_view after = line.substr(close + 1);
  if (after.empty()) return true;
  return (after.starts_with(" ~") || after.starts_with(" [")) && after.ends_with("]");
}

constexpr std::string_view kEnglishSolution = "A potential solution has been determined, this may resolve your problem:";
constexpr std::string_view kChineseSolution = "确定了一种可能的解决方法，这样做可能会解决你的问题：";

bool is_install_line(std::string_view text, FabricLanguage language) {
  const std::string_view prefix = language == FabricLanguage::English ? "\t - You need to install " : "\t - 你需要安装 ";
  const std::string_view end = language == FabricLanguage::English ? "." : "。";
  return text.size() > prefix.size() && text.starts_with(prefix) && text.ends_with(end);
}

// All or nothing: a deviation at any step returns an empty list. The expected order is the failure
// line, immediate reason, reason, an optional environment line, the fix line, the error line, the
// exception, an optional solution block, the details and two stack frames.
std::vector<FabricDependencyFinding> parse_resolution_failure(const std::vector<LineRecord>& retained,
                                                              std::uint64_t failure_number) {
  std::size_t start = retained.size();
  for (std::size_t k = 0; k < retained.size(); ++k) {
    if (retained[k].number == failure_number) {
      start = k;
      break;
    }
  }
  if (start == retained.size()) return {};
  const Block block(retained, start);

  const auto immediate = info_message(block.at(1));
  if (!immediate || immediate->size() < 19 || !immediate->starts_with("Immediate reason: [") || !immediate->ends_with("]")) {
    return {};
  }
  const auto reason = info_message(block.at(2));
  if (!reason || !reason->starts_with("Reason: [") || !reason->ends_with("]")) return {};
  const auto m = info_message(block.at(3));
  if (!m) return {};
  // Offset of the fix line: 3, or 4 when an environment line comes before it. Later offsets are
  // counted from here.
  std::uint64_t k = 3;
  std::string_view fix = *m;
  if (m->size() >= 30 &&
      (m->starts_with("CLIENT environment disabled: [") || m->starts_with("SERVER environment disabled: ["))) {
    const auto next = info_message(block.at(4));
    if (!next) return {};
    fix = *next;
    k = 4;
  }
  bool fix_offered = false;
  // "Fix: add [" has 10 characters, so shorter text can only be the "No fix?" form.
  if (fix.size() < 10) {
    if (fix != "No fix?") return {};
  } else {
    if (!fix.starts_with("Fix: add [") || fix.find("], remove [") == std::string_view::npos ||
        fix.find("], replace [") == std::string_view::npos || !fix.ends_with("]")) {
      return {};
    }
    // Selects between two layouts. With a fix, a solution block precedes tab-indented details;
    // without one, the details follow at once and each has its own install line.
    fix_offered = true;
  }
  const LineRecord* incompatible = block.at(k + 1);
  if (!incompatible) return {};
  const auto error = main_line(incompatible->text, "ERROR", {"FabricLoader"});
  if (!error || error->message != "Incompatible mods found!") return {};
  const LineRecord* exception = block.at(k + 2);
  if (!exception || exception->text !=
                        "net.fabricmc.loader.impl.FormattedException: Some of your mods are incompatible with the game "
                        "or each other!") {
    return {};
  }
  std::uint64_t at = k + 3;
  if (!block.at(at)) return {};

  // Unset until the solution heading or the first detail reveals it; from then on the whole block
  // must keep to that language.
  std::optional<FabricLanguage> language;
  std::string_view detail_prefix = " - ";
  if (fix_offered) {
    const std::string_view head = block.at(at)->text;
    if (head == kEnglishSolution) {
      language = FabricLanguage::English;
    } else if (head == kChineseSolution) {
      language = FabricLanguage::Chinese;
    } else {
      return {};
    }
    ++at;
    const LineRecord* first = block.at(at);
    if (!first || !first->text.starts_with("\t - ")) return {};
    // Skips the solution's bullets at both indents. The loop ends because Block::at gives null
    // beyond the last line or the 64-line bound.
    while (true) {
      const LineRecord* line = block.at(at);
      if (!line) return {};
      if (line->text.starts_with("\t - ") || line->text.starts_with("\t\t - ")) {
        ++at;
        continue;
      }
      if (line->text.size() == 4) return {};
      break;
    }
    const std::string_view more = *language == FabricLanguage::English ? "More details:" : "更多信息：";
    if (block.at(at)->text != more) return {};
    ++at;
    detail_prefix = "\t - ";
  }

  std::vector<FabricDependencyFinding> findings;
  // The key is mod id, mod version and dependency. A repeated key rejects the whole block and does
  // not merge the entries.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  while (true) {
    const LineRecord* line = block.at(at);
    if (!line) return {};
    // The first line without the prefix ends the details; the stack frame test below decides
    // whether that was a proper end.
    if (!line->text.starts_with(detail_prefix)) break;
    const std::string_view text = std::string_view(line->text).substr(detail_prefix.size());
    std::optional<DependencyDetail> detail;
    if (language) {
      detail = parse_dependency_detail(text, *language);
    } else if ((detail = parse_dependency_detail(text, FabricLanguage::English))) {
      language = FabricLanguage::English;
    } else if ((detail = parse_dependency_detail(text, FabricLanguage::Chinese))) {
      language = FabricLanguage::Chinese;
    }
    if (!detail) return {};
    if (!seen.emplace(detail->id, detail->version, detail->dependency).second) return {};
    // Too many findings also reject the block, so a caller does not mistake a shortened list for a
    // complete one.
    if (findings.size() == kMaxFabricFindings) return {};
    findings.push_back({*line, fabric_finding_message(*detail)});
    ++at;
    // Without an offered fix, each detail takes two lines. The install line starts with a tab, so
    // it cannot be taken for a detail starting with " - ".
    if (!fix_offered) {
      const LineRecord* install = block.at(at);
      if (!install || !is_install_line(install->text, *language)) return {};
      ++at;
    }
  }
  if (findings.empty()) return {};
  // The frames confirm that the list really ended here. They must also lie within the 64 lines, so
  // a failure with too many details gives no findings.
  const LineRecord* first_frame = block.at(at);
  const LineRecord* second_frame = block.at(at + 1);
  if (!first_frame || !second_frame ||
      !is_loader_stack_frame(first_frame->text, "FormattedException.ofLocalized", "FormattedException.java:") ||
      !is_loader_stack_frame(second_frame->text, "FabricLoaderImpl.load", "FabricLoaderImpl.java:")) {
    return {};
  }
  return findings;
}

// ---- Detail lines ----

struct QuotedMod {
  // Both members are views into the text given to parse_quoted_mod and are valid only as long as
  // it is.
  std::string_view id;
  std::string_view rest;
};

// "'" + name + "' (" + id + ")" at the start of the text.
std::optional<QuotedMod> parse_quoted_mod(std::string_view text) {
  if (!text.starts_with("'")) return std::nullopt;
  text.remove_prefix(1);
  // The name ends at the first quote followed by " (", so apostrophes inside it are fine: "'Cook's
  // Tools' (cooks-tools) 1.2" gives the id "cooks-tools" and the rest " 1.2".
  const auto close = text.find("' (");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(0, close);
  if (name.size() > 128 || is_blank(name)) return std::nullopt;
  const std::string_view after = text.substr(close + 3);
  const auto paren = after.find(')');
  if (paren == std::string_view::npos) return std::nullopt;
  const std::string_view id = after.substr(0, paren);
  if (!is_fabric_mod_id(id)) return std::nullopt;
  return QuotedMod{id, after.substr(paren + 1)};
}

// One run, or two dot-separated runs, of digits.
bool is_major_minor(std::string_view text) {
  // Splits at the first dot only, so "1.20" passes and "1.20.1" fails because "20.1" is not all
  // digits.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return all_digits(text);
  return all_digits(text.substr(0, dot)) && all_digits(text.substr(dot + 1));
}

// Leaves the text untouched when the prefix is absent, so callers can ignore the result to drop an
// optional word.
bool strip(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool strip_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// A version token followed by one of the bound markers.
bool is_bound(std::string_view text, std::initializer_list<std::string_view> markers) {
  for (auto marker : markers) {
    std::string_view rest = text;
    if (strip_suffix(rest, marker) && is_version_token(rest)) return true;
  }
  return false;
}

// Tries each accepted wording on a fresh copy of the text, since strip shortens its argument even
// when a later condition then fails. The whole text must match; nothing may be left over.
bool is_english_requirement(std::string_view r) {
  if (r == "any version") return true;
  std::string_view rest = r;
  if (strip(rest, "any version between ")) {
    const auto at = rest.find(" and ");
    if (at == std::string_view::npos) return false;
    return is_bound(rest.substr(0, at), {" (inclusive)", " (exclusive)"}) &&
           is_bound(rest.substr(at + 5), {" (inclusive)", " (exclusive)"});
  }
  rest = r;
  if (strip(rest, "any version before ") || strip(rest, "any version after ")) return is_version_token(rest);
  rest = r;
  if (strip(rest, "any ") && strip_suffix(rest, ".x version")) return is_major_minor(rest);
  // This reset is needed: the step above may already have removed "any ", and "any version 1.0"
  // would then pass here as "version 1.0".
  rest = r;
  if (strip(rest, "version ")) {
    std::string_view bare = rest;
    if (strip_suffix(bare, " or later") || strip_suffix(bare, " or earlier")) {
      if (is_version_token(bare)) return true;
    }
    return is_version_token(rest);
  }
  return false;
}

bool is_chinese_version_requirement(std::string_view r) {
  if (r == "任意版本") return true;
  std::string_view rest = r;
  if (strip(rest, "从 ") && strip_suffix(rest, "的任意版本")) {
    const auto at = rest.find("到 ");
    if (at == std::string_view::npos) return false;
    // The 4 is the length in bytes of the separator, a three-byte character and a space. Each
    // bound keeps its own inclusive or exclusive marker, as in "从 1.0（含）到 2.0（不含）的任意版本".
    return is_bound(rest.substr(0, at), {"（含）", "（不含）"}) && is_bound(rest.substr(at + 4), {"（含）", "（不含）"});
  }
  rest = r;
  if (strip(rest, "任意 ") && strip_suffix(rest, ".x 版本")) return is_major_minor(rest);
  for (std::string_view suffix : {" 以上任意版本", " 及以上版本", " 以下任意版本", " 及以下版本", " 版本"}) {
    // Starts from the full text for each suffix, because the previous attempt may have removed one
    // without leaving a version token.
    rest = r;
    if (strip_suffix(rest, suffix) && is_version_token(rest)) return true;
  }
  return false;
}

// Checks a slash-separated list such as "1.0/1.1". Empty parts fail, so "1.0/" is refused when the
// loop reaches the empty remainder.
bool found_versions(std::string_view found) {
  while (true) {
    const auto slash = found.find('/');
    if (!is_version_token(found.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    found.remove_prefix(slash + 1);
  }
}

}  // namespace

// Reads two layouts, "[12:34:56] [main/INFO]: text" and "[12:34:56] [main/INFO] (FabricLoader)
// text". Only the second sets a logger; the message may be empty in both.
std::optional<ParsedLogLine> parse_loader_log_line(std::string_view text) {
  if (text.empty() || text[0] != '[') return std::nullopt;
  // Finding the separator at 9 proves there are at least 12 characters, which the fixed indexes
  // and the substr(12) below depend on.
  if (text.find("] [", 1) != 9) return std::nullopt;
  if (text[3] != ':' || text[6] != ':') return std::nullopt;
  const auto two_digits = [&](std::size_t at) { return is_digit(text[at]) && is_digit(text[at + 1]); };
  if (!two_digits(1) || !two_digits(4) || !two_digits(7)) return std::nullopt;
  if ((text[1] - '0') * 10 + (text[2] - '0') > 23) return std::nullopt;
  // With both characters known to be digits, limiting the first to 5 keeps minutes and seconds at
  // 59 or less.
  if (text[4] > '5' || text[7] > '5') return std::nullopt;
  const std::string_view after = text.substr(12);
  const auto close = after.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view head = after.substr(0, close);
  const std::string_view tail = after.substr(close + 1);
  // The level follows the last slash. Any earlier slash stays in the thread name and makes
  // is_thread_name refuse it.
  const auto slash = head.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ParsedLogLine line;
  line.thread = head.substr(0, slash);
  line.level = head.substr(slash + 1);
  if (!is_thread_name(line.thread) || !is_level(line.level)) return std::nullopt;
  if (tail.size() < 2) return std::nullopt;
  if (tail.starts_with(": ")) {
    line.message = tail.substr(2);
    return line;
  }
  if (!tail.starts_with(" (")) return std::nullopt;
  const std::string_view rest = tail.substr(2);
  const auto end = rest.find(") ");
  if (end == std::string_view::npos) return std::nullopt;
  if (!is_logger_name(rest.substr(0, end))) return std::nullopt;
  line.logger = rest.substr(0, end);
  line.message = rest.substr(end + 2);
  return line;
}

// Tokens contain neither spaces nor slashes. The parsers here rely on that when they split at a
// space or at the slashes of a version list.
bool is_version_token(std::string_view text) {
  if (text.empty() || text.size() > 128 || !is_alnum(text[0])) return false;
  return std::ranges::all_of(text, [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

bool is_fabric_mod_id(std::string_view text) {
  if (text.size() < 2 || text.size() > 64 || text[0] < 'a' || text[0] > 'z') return false;
  return std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-'; });
}

// Must be called once per line in log order, with the same collector, because counts and the
// remaining budget carry over. Mod list headers and resolution failures count only after a startup
// line has been seen.
void collect_fabric_line(FabricLineCollector& c, const LineRecord& line) {
  const bool startup = is_startup_candidate(line);
  bool header = false;
  bool resolution = false;
  if (c.startup_count > 0) {
    header = is_mod_list_header(line);
    resolution = !header && is_resolution_failure(line);
  }
  if (startup) c.startup_count = bump(c.startup_count);
  const bool marker = header || resolution;
  if (marker) c.marker_count = bump(c.marker_count);
  // Two startups or two markers are kept so that parse_fabric_log can see the ambiguity. From the
  // third on nothing more is retained, since the counts do not go down again.
  if (c.startup_count >= 3 || c.marker_count >= 3) return;
  if (!startup && !marker && c.remaining == 0) return;
  LineRecord kept = line;
  // An oversized line is kept in part and flagged, so that later steps treat its end as unknown.
  // The line predicates above ran on the text before this cut.
  if (kept.text.size() > kMaxRetainedBytes) {
    kept.text = utf8_prefix(kept.text, kMaxRetainedBytes);
    kept.truncated = true;
  }
  c.retained.push_back(std::move(kept));
  // Only the first marker opens a budget. A second one is kept but does not restart it.
  if (marker && c.marker_count == 1) {
    if (resolution) {
      c.remaining = kFailureBlockLines;
    } else {
      const auto parsed = parse_loader_log_line(line.text);
      const auto count = parsed ? parse_declared_mod_count(parsed->message) : std::nullopt;
      // One line beyond the list is kept so that the parser can check that the list really ends: a
      // count of 45 keeps 46 lines. Without a usable count, a single line follows.
      c.remaining = count ? *count + 1 : 1;
    }
  } else if (c.remaining > 0) {
    --c.remaining;
  }
}

FabricStartup fabric_startup_with_status(const FileRecord& record, FabricStatus status) {
  FabricStartup startup;
  startup.status = status;
  startup.file = std::string(kFabricLogFile);
  startup.modified_at = record.modified_at;
  return startup;
}

// The status rises step by step from Unrecognized to StartupObserved and then to ResolutionFailed
// or PartialSelection. SelectionReported needs the complete list to check out. Each early return
// leaves the status reached so far, along with the fields already filled.
FabricLogAnalysis parse_fabric_log(const std::vector<LineRecord>& retained, const FileRecord& record) {
  FabricLogAnalysis analysis;
  if (record.kind != FileKind::Log || record.status != ReadStatus::Read) {
    analysis.startup = fabric_startup_with_status(record, FabricStatus::Unavailable);
    return analysis;
  }
  FabricStartup& s = analysis.startup;
  s = fabric_startup_with_status(record, FabricStatus::Unrecognized);
  // Builds a fresh result, so that versions or line numbers already stored for the first startup
  // do not appear beside an ambiguous status.
  const auto ambiguous = [&] {
    FabricLogAnalysis out;
    out.startup = fabric_startup_with_status(record, FabricStatus::Ambiguous);
    return out;
  };

  bool seen_startup = false;
  struct Marker {
    std::size_t index;
    bool header;
    std::optional<std::uint64_t> count;
  };
  std::optional<Marker> marker;
  for (std::size_t k = 0; k < retained.size(); ++k) {
    const LineRecord& line = retained[k];
    const auto parsed = parse_loader_log_line(line.text);
    // The predicates below accept only the thread "main", so skipping names that are not four
    // characters long loses nothing.
    if (!parsed || parsed->thread.size() != 4) continue;
    if (is_startup_candidate(line)) {
      // Any second candidate makes the log ambiguous, even if one of the two has no valid
      // versions.
      if (seen_startup) return ambiguous();
      seen_startup = true;
      if (const auto valid = valid_startup(line)) {
        s.status = FabricStatus::StartupObserved;
        s.startup_line = line.number;
        s.game_version = valid->game_version;
        s.loader_version = valid->loader_version;
      }
      continue;
    }
    // Markers are ignored until a valid startup has been read; with an invalid one the status
    // stays Unrecognized.
    if (!s.startup_line) continue;
    const bool header = is_mod_list_header(line);
    if (!header && !is_resolution_failure(line)) continue;
    if (marker) return ambiguous();
    std::optional<std::uint64_t> count;
    if (header && !line.truncated) count = parse_declared_mod_count(parsed->message);
    marker = Marker{k, header, count};
  }
  if (!marker || retained[marker->index].truncated) return analysis;
  const LineRecord& marker_line = retained[marker->index];
  if (!marker->header) {
    s.status = FabricStatus::ResolutionFailed;
    s.failure_line = marker_line.number;
    analysis.failure_line = marker_line;
    // The findings may be empty when the block does not match the expected grammar; the
    // ResolutionFailed status and the failure line stand regardless.
    analysis.findings = parse_resolution_failure(retained, marker_line.number);
    return analysis;
  }
  s.status = FabricStatus::PartialSelection;
  s.selection_line = marker_line.number;
  s.declared_count = marker->count;
  if (!marker->count) return analysis;

  // Entries must carry consecutive line numbers from the header on. A gap ends the parse with the
  // mods read so far and the partial status.
  std::uint64_t expected = marker_line.number + 1;
  std::size_t index = marker->index + 1;
  std::set<std::string> ids;
  bool repeated = false;
  for (std::uint64_t n = 0; n < *marker->count; ++n, ++index, ++expected) {
    if (index >= retained.size()) return analysis;
    const LineRecord& entry = retained[index];
    if (entry.truncated || entry.number != expected) return analysis;
    const std::string_view raw = entry.text;
    // 453 equals the largest parts accepted below: 260 bytes before the id, a 64-byte id, one
    // space and a 128-byte version.
    if (raw.size() > 453) return analysis;
    std::string_view text = raw;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // An entry must be indented; equal sizes mean that nothing was trimmed.
    if (text.size() == raw.size() || text.size() < 2) return analysis;
    bool nested = false;
    if (!strip(text, "- ")) {
      // Removes the vertical bars of outer tree levels. For "| |-- foo 1.0" the loop drops the
      // first "| ", then "|-- " is stripped and "foo 1.0" remains as a nested entry.
      while (strip(text, "| ")) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      }
      if (!strip(text, "|-- ") && !strip(text, "\\-- ")) return analysis;
      nested = true;
    }
    // The first entry has no parent above it, so it cannot be nested.
    if (n == 0 && nested) return analysis;
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return analysis;
    const std::string_view id = text.substr(0, space);
    const std::string_view version = text.substr(space + 1);
    if (raw.size() - text.size() > 260 || !is_fabric_mod_id(id) || !is_version_token(version)) return analysis;
    if (s.mods.size() < kMaxFabricMods) {
      s.mods.push_back({std::string(id), std::string(version), entry.number, nested});
    } else {
      ++s.omitted_count;
    }
    // A repeated id is still listed, but it keeps the status at PartialSelection.
    if (!ids.emplace(id).second) repeated = true;
  }
  if (index < retained.size()) {
    const LineRecord& next = retained[index];
    if (next.number != expected || next.truncated) return analysis;
    // The line after the list must be empty or a regular log line. With 3 mods declared, a fourth
    // entry here shows that the count was wrong, so the status stays partial. If nothing was
    // retained after the list, there is nothing to check.
    if (!next.text.empty() && !parse_loader_log_line(next.text)) return analysis;
  }
  if (!repeated) s.status = FabricStatus::SelectionReported;
  return analysis;
}

// Parses one detail without its bullet. "Mod 'Alpha' (alpha) 1.0 requires version 2.0 or later of
// beta, which is missing!" gives alpha, 1.0, beta and Missing. Wording outside the known forms
// gives no result.
std::optional<DependencyDetail> parse_dependency_detail(std::string_view text, FabricLanguage language) {
  const bool english = language == FabricLanguage::English;
  strip(text, english ? "Mod " : "模组 ");
  const auto quoted = parse_quoted_mod(text);
  if (!quoted) return std::nullopt;
  std::string_view rest = quoted->rest;
  if (!strip(rest, " ")) return std::nullopt;
  const std::string_view requires_word = english ? " requires " : " 需要 ";
  const auto at = rest.find(requires_word);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view version = rest.substr(0, at);
  if (!is_version_token(version)) return std::nullopt;
  std::string_view clause = rest.substr(at + requires_word.size());
  if (clause.size() > 512) return std::nullopt;

  DependencyDetail detail;
  detail.id = std::string(quoted->id);
  detail.version = std::string(version);
  if (english) {
    // None of the accepted English requirements contains " of ", so the first one separates the
    // requirement from the dependency.
    const auto of = clause.find(" of ");
    if (of == std::string_view::npos || !is_english_requirement(clause.substr(0, of))) return std::nullopt;
    std::string_view dependency = clause.substr(of + 4);
    // A missing dependency is given by its bare id, a mismatched one by quoted name and id, which
    // is why the two forms are parsed differently.
    if (strip_suffix(dependency, ", which is missing!")) {
      if (!is_fabric_mod_id(dependency)) return std::nullopt;
      detail.dependency = std::string(dependency);
      detail.kind = DependencyDetail::Kind::Missing;
      return detail;
    }
    strip(dependency, "mod ");
    const auto mod = parse_quoted_mod(dependency);
    if (!mod) return std::nullopt;
    std::string_view found = mod->rest;
    bool plural = false;
    if (strip(found, ", but only the wrong versions are present: ")) {
      plural = true;
    } else if (!strip(found, ", but only the wrong version is present: ")) {
      return std::nullopt;
    }
    if (!strip_suffix(found, "!")) return std::nullopt;
    // Wording and list must agree: a slash requires the plural sentence, and a single version
    // requires the singular one.
    if ((found.find('/') != std::string_view::npos) != plural || !found_versions(found)) return std::nullopt;
    detail.dependency = std::string(mod->id);
    detail.kind = DependencyDetail::Kind::Mismatch;
    return detail;
  }
  // Works on a copy, so the clause is still intact for the missing form below. In Chinese the
  // dependency comes before the requirement, the reverse of the English order.
  std::string_view mismatch = clause;
  strip(mismatch, "模组 ");
  if (const auto mod = parse_quoted_mod(mismatch)) {
    std::string_view after = mod->rest;
    if (!strip(after, " 的 ")) return std::nullopt;
    constexpr std::string_view kInstalled = "，但已经安装了的版本 ";
    const auto at_installed = after.find(kInstalled);
    if (at_installed == std::string_view::npos || !is_chinese_version_requirement(after.substr(0, at_installed))) {
      return std::nullopt;
    }
    std::string_view found = after.substr(at_installed + kInstalled.size());
    if (!strip_suffix(found, " 不对！") || !found_versions(found)) return std::nullopt;
    detail.dependency = std::string(mod->id);
    detail.kind = DependencyDetail::Kind::Mismatch;
    return detail;
  }
  if (!strip_suffix(clause, "，但没有安装它！")) return std::nullopt;
  const auto of = clause.find(" 的 ");
  if (of == std::string_view::npos) return std::nullopt;
  const std::string_view dependency = clause.substr(0, of);
  if (!is_fabric_mod_id(dependency) ||
      !is_chinese_version_requirement(clause.substr(of + std::string_view(" 的 ").size()))) {
    return std::nullopt;
  }
  detail.dependency = std::string(dependency);
  detail.kind = DependencyDetail::Kind::Missing;
  return detail;
}

// Names the mod, its version and the dependency, and points to the original log line for the
// required and found versions. parse_resolution_failure stores that line beside the message.
std::string fabric_finding_message(const DependencyDetail& d) {
  const std::string head = "Fabric 日志记录：" + d.id + " " + d.version + " 所需的依赖 " + d.dependency;
  return head + (d.kind == DependencyDetail::Kind::Mismatch ? " 版本不匹配；要求及已发现版本见原始证据"
                                                            : " 缺失；版本要求见原始证据");
}

}  // namespace vlm::diagnostics
