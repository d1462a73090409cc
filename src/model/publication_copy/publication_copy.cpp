/*
 * Produces the two files of a publication copy by editing the source texts in place instead of
 * writing them anew. A small scanner finds the byte ranges of top-level JSON members, and the
 * adapter edit collects replacements for those ranges and applies them at the end. The skill edit
 * swaps one front matter line and appends the display block. `build_publication_copy` first checks
 * the inputs and that the source files still match the package, then runs both edits, and finally
 * parses the result back to prove that the requested values arrived.
 */
#include "model/publication_copy/publication_copy.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/digest.hpp"
#include "games/adapters/skill_markdown.hpp"
#include "games/adapters/validate.hpp"
#include "model/texts/model_texts.hpp"
#include "model/texts/publication_display.hpp"

namespace vlm::publication_copy {
namespace {

constexpr std::string_view kMcpServersText = "当前网站适配包格式不支持 mcpServers，不能在发布副本中丢弃工具声明";
constexpr std::string_view kCoverText = "新发布的封面必须与来源适配清单的 coverUrl 完全一致";
constexpr std::string_view kSourceChangedText = "发布来源和解析时的适配包不一致";
constexpr std::string_view kTooLargeText =
    "发布副本超过当前云目录可读取的大小（适配清单 256 KiB、Skill 128 KiB），请精简来源后重试";
constexpr std::string_view kCopyCheckText = "发布副本校验失败";
constexpr std::string_view kKeyMissingText = "适配包键缺失";
constexpr std::string_view kKeyValueText = "适配包键值无效";
constexpr std::string_view kValueMissingText = "适配包值缺失";
constexpr std::string_view kSeparatorText = "适配包字段分隔无效";
constexpr std::string_view kMarkersText = "Skill 的发布展示标记重复或损坏，不覆盖原正文";
constexpr std::string_view kNoSummarySlotText = "Skill 文件头缺少发布摘要位置";
constexpr std::string_view kDescriptionKey = "description:";

// Yields a quoted and escaped literal, so `a"b` becomes `"a\"b"`. The text has to be valid UTF-8,
// as `dump` throws otherwise.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Answers `text.size()` when nothing but white space is left, so callers compare with the size
// before they read a character.
std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

AppError malformed_at(std::size_t at) {
  return AppError::json("adapter.json is not valid JSON at byte " + std::to_string(at));
}

// The end of the JSON string that starts at `at`, or none.
std::optional<std::size_t> string_end(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // Skipping the character after a backslash keeps an escaped quote from ending the string. For
    // `"a\"b"` starting at 0 the quote at 3 is passed over, the one at 5 closes, and the answer is
    // 6, one past the end.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The end of the one JSON value that starts at `at`, found by its brackets and strings and then
// checked by the JSON reader.
Result<std::size_t> value_end(std::string_view text, std::size_t at) {
  // `at` must lie inside the text, because the first character is read unchecked; the caller tests
  // for the end beforehand.
  std::size_t end = at;
  if (text[at] == '"') {
    auto closed = string_end(text, at);
    if (!closed) return fail(malformed_at(at));
    end = *closed;
  } else if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    for (end = at; end < text.size(); ++end) {
      const char c = text[end];
      if (c == '"') {
        auto closed = string_end(text, end);
        if (!closed) return fail(malformed_at(end));
        // Jumps over the whole string so that brackets inside it are not counted. The minus one
        // offsets the loop's own increment.
        end = *closed - 1;
      } else if (c == '{' || c == '[') {
        // Both kinds of bracket share one counter, so `[}` also comes back to zero; the JSON check
        // at the end refuses such a mismatch.
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        // The `break` skips the loop's increment, so the step past the closing bracket is made
        // here. In `{"a":[1]}` the depth returns to zero at index 8 and the end is 9.
        ++end;
        break;
      }
    }
    if (depth != 0) return fail(malformed_at(at));
  } else {
    while (end < text.size() && !is_json_space(text[end]) && text[end] != ',' && text[end] != '}' && text[end] != ']') ++end;
  }
  // `end == at` is a missing value, as in `"a":,`. Scalars were cut only at a delimiter, so words
  // such as `tru` are refused here.
  if (end == at || !nlohmann::json::accept(text.substr(at, end - at))) return fail(malformed_at(at));
  return end;
}

// A half-open range `[begin, end)` in offsets of the unedited text, with the literal that takes
// its place.
struct Replacement {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

// Strips the line ending, so `---\r\n` and `---\n` both compare equal to `---`.
std::string_view line_content(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<std::string> reserialize_publication_adapter_json(const adapters::AdapterPackage& package, std::string_view title,
                                                         std::string_view version, std::string_view label) {
  // Starts from the parsed adapter, not from the source text, so the publisher's formatting is
  // lost on this path.
  nlohmann::json form = records::serialize_game_adapter(package.adapter);
  form["gameName"] = std::string(label);
  form["name"] = std::string(title);
  form["version"] = std::string(version);
  form.erase("mcpServers");
  return form.dump(2);
}

Result<std::string> edit_publication_adapter_json(std::string_view text, const adapters::AdapterPackage& package,
                                                  std::string_view title, std::string_view version, std::string_view label) {
  std::size_t at = skip_space(text, 0);
  if (at == text.size() || text[at] != '{') return reserialize_publication_adapter_json(package, title, version, label);
  const std::size_t open = at;
  at = skip_space(text, open + 1);
  // The white space between the brace and the first member, for example a newline and two spaces;
  // it is empty in compact JSON.
  const std::string indent(text.substr(open + 1, at - open - 1));

  std::vector<Replacement> replacements;
  bool has_game_name = false;
  // Each round reads one member and needs a key at its start. An empty object `{}` and a trailing
  // comma therefore both end in the malformed error.
  for (;;) {
    at = skip_space(text, at);
    if (at == text.size()) return fail(AppError::invalid(std::string(kKeyMissingText)));
    auto key_end = string_end(text, at);
    if (!key_end || !nlohmann::json::accept(text.substr(at, *key_end - at))) return fail(malformed_at(at));
    const std::string key = nlohmann::json::parse(text.substr(at, *key_end - at)).get<std::string>();
    at = skip_space(text, *key_end);
    if (at == text.size() || text[at] != ':') return fail(AppError::invalid(std::string(kKeyValueText)));
    // Drops the edits collected so far. When called from `build_publication_copy`, the parsed
    // adapter declares no servers at this point, as that case was refused earlier.
    if (key == "mcpServers") return reserialize_publication_adapter_json(package, title, version, label);
    at = skip_space(text, at + 1);
    if (at == text.size()) return fail(AppError::invalid(std::string(kValueMissingText)));
    auto end = value_end(text, at);
    if (!end) return fail(std::move(end.error()));
    if (key == "name") {
      replacements.push_back({at, *end, json_string(title)});
    } else if (key == "version") {
      replacements.push_back({at, *end, json_string(version)});
    } else if (key == "gameName") {
      has_game_name = true;
      // A game name the adapter already has stays as written. Only a member that was read as no
      // name is overwritten.
      if (!package.adapter.game_name) replacements.push_back({at, *end, json_string(label)});
    }
    at = skip_space(text, *end);
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    if (at < text.size() && text[at] == '}') break;
    return fail(AppError::invalid(std::string(kSeparatorText)));
  }

  std::string out(text);
  // The ranges were collected in text order, so applying them from the back keeps the earlier
  // offsets valid even when a new title or version differs in length. A key that occurs twice has
  // both values replaced.
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it)
    out.replace(it->begin, it->end - it->begin, it->text);
  // Inserted after the replacements, which all lie behind this point. The old indent still follows
  // the new comma: `{\n  "name": "T"}` becomes `{\n  "gameName": "L",\n  "name": "T"}`.
  if (!has_game_name) out.insert(open + 1, indent + "\"gameName\": " + json_string(label) + ",");
  return out;
}

Result<std::string> build_publication_skill_copy(const adapters::AdapterPackage& package,
                                                 const records::PublicationListing& listing) {
  std::string_view skill = package.skill_markdown;
  if (auto block = agent::parse_publication_display_block(package.skill_markdown)) {
    skill = block->skill_part;
  } else if (agent::contains_display_marker(skill)) {
    return fail(AppError::invalid(std::string(kMarkersText)));
  }
  if (auto parsed = adapters::parse_skill_markdown(skill, package.adapter.slug); !parsed) {
    return fail(std::move(parsed.error()));
  }

  std::string out;
  bool replaced = false;
  // Begins at the second line, behind the opening `---`, and stops at the closing one, so a
  // `description:` line in the body is never touched.
  std::size_t at = skill.find('\n');
  if (at != std::string_view::npos) {
    at += 1;
    while (at < skill.size()) {
      const std::size_t next = skill.find('\n', at);
      const std::size_t line_end = next == std::string_view::npos ? skill.size() : next + 1;
      const std::string_view content = line_content(skill.substr(at, line_end - at));
      if (content == "---") break;
      // The key itself is 12 characters long, so an empty description still matches. An indented
      // key does not, and the first match wins.
      if (content.size() >= 12 && content.starts_with(kDescriptionKey)) {
        // Only the line's content is exchanged. The rest resumes at its line ending, so a CRLF
        // file keeps its CRLF there: `description: old\r\n` turns into `description: "new"\r\n`.
        out = std::string(skill.substr(0, at)) + "description: " + json_string(listing.summary) +
              std::string(skill.substr(at + content.size()));
        replaced = true;
        break;
      }
      at = line_end;
    }
  }
  if (!replaced) return fail(AppError::invalid(std::string(kNoSummarySlotText)));
  out += "\n\n";
  out += agent::kDisplayOpenV2;
  out += "\n\n" + listing.description + "\n";
  out += agent::kDisplayCloseV2;
  out += "\n";
  return out;
}

Result<records::PublicationFiles> build_publication_copy(const adapters::AdapterPackage& package,
                                                         const records::PublicationFiles& source_files,
                                                         const records::PublicationListing& listing,
                                                         std::string_view version) {
  const auto& adapter = package.adapter;
  if (!adapter.mcp_servers.empty()) return fail(AppError::invalid(std::string(kMcpServersText)));
  if (auto ok = adapters::validate_adapter_version(version); !ok) return fail(std::move(ok.error()));
  if (auto ok = agent::validate_publication_texts(listing); !ok) return fail(std::move(ok.error()));
  auto label = agent::game_name_label_for_publication(listing, agent::adapter_game_name(adapter));
  if (!label) return fail(std::move(label.error()));
  // The copy refers to its cover by URL alone, so a listing that brings image bytes is refused, as
  // is a URL other than the adapter's.
  if (!listing.cover_png.empty()) return fail(AppError::invalid(std::string(kCoverText)));
  auto cover = adapters::validate_publication_cover_url(adapter);
  if (!cover) return fail(std::move(cover.error()));
  if (*cover != listing.cover_url) return fail(AppError::invalid(std::string(kCoverText)));

  if (!records::publication_file_holds(source_files[0], adapters::kAdapterFileName) ||
      !records::publication_file_holds(source_files[1], adapters::kSkillFileName)) {
    return fail(AppError::conflict(std::string(kSourceChangedText)));
  }
  auto source_adapter = records::read_game_adapter(source_files[0].text);
  if (!source_adapter) return fail(std::move(source_adapter.error()));
  // The skill is compared as text, the adapter by the digest of its parsed form. This matters
  // because the adapter edit below works on the source text while other decisions come from
  // `package`; both have to describe the same adapter.
  if (source_files[1].text != package.skill_markdown ||
      records::game_adapter_digest(*source_adapter) != records::game_adapter_digest(adapter)) {
    return fail(AppError::conflict(std::string(kSourceChangedText)));
  }

  auto adapter_copy = edit_publication_adapter_json(source_files[0].text, package, listing.title, version, *label);
  if (!adapter_copy) return fail(std::move(adapter_copy.error()));
  auto skill_copy = build_publication_skill_copy(package, listing);
  if (!skill_copy) return fail(std::move(skill_copy.error()));
  // Measured after the edits, because title, summary and introduction change the sizes. An adapter
  // copy of exactly 262144 bytes passes, one more is refused.
  if (adapter_copy->size() > kMaxAdapterCopyBytes || skill_copy->size() > kMaxSkillCopyBytes) {
    return fail(AppError::invalid(std::string(kTooLargeText)));
  }

  auto parsed = adapters::load_adapter_package(adapter.slug, *adapter_copy, *skill_copy);
  if (!parsed) return fail(std::move(parsed.error()));
  const auto& copy = parsed->adapter;
  // Catches an edit that went to the wrong place or reads back differently, such as a summary
  // altered by its quoting. `game_name` is compared with the label even when the source name was
  // left alone, so the two have to agree.
  if (copy.version != version || copy.game_name != *label || copy.name != listing.title ||
      copy.cover_url != listing.cover_url || parsed->skill_description != listing.summary) {
    return fail(AppError::invalid(std::string(kCopyCheckText)));
  }
  return records::PublicationFiles{adapters::make_publication_file(adapters::kAdapterFileName, std::move(*adapter_copy)),
                                   adapters::make_publication_file(adapters::kSkillFileName, std::move(*skill_copy))};
}

}  // namespace vlm::publication_copy
