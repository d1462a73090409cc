/*
 * Turns the text of a SKILL.md into its name and description, or into the first refusal met. The
 * text is cut into lines, each key line between the two "---" lines has its value decoded by one
 * of three scalar readers, and what follows is searched just for a line that is not blank. Lines
 * are views into the caller's text until a scalar reader copies a value out, so the result owns
 * its strings. The order of the tests decides which message a text with several mistakes gets.
 */
#include "games/adapters/skill_markdown.hpp"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/unicode_text.hpp"
#include "games/adapters/validate.hpp"

namespace vlm::adapters {
namespace {

constexpr std::string_view kNulByte = "SKILL.md 包含空字节";
constexpr std::string_view kNoFrontMatter = "SKILL.md 缺少 YAML frontmatter";
constexpr std::string_view kNotKeyValue = "frontmatter 必须使用单行键值";
constexpr std::string_view kBadKey = "frontmatter 含未知或重复键";
constexpr std::string_view kBadDoubleQuoted = "frontmatter 双引号字符串无效";
constexpr std::string_view kBadSingleQuoted = "frontmatter 单引号转义无效";
constexpr std::string_view kBadScalar = "frontmatter 不支持此 YAML 标量语法";
constexpr std::string_view kControlCharacter = "frontmatter 不能包含控制字符";
constexpr std::string_view kUnclosed = "SKILL.md frontmatter 未闭合或正文为空";
constexpr std::string_view kNoName = "SKILL.md 缺少 name";
constexpr std::string_view kNoDescription = "SKILL.md 缺少 description";
constexpr std::string_view kNameOrDescription = "SKILL.md 名称须与目录相同，描述须为 1..=1024 字符且不含尖括号";

AppError refuse(std::string_view text) { return invalid_input_error(std::string(text)); }

// The lines of the text: split at each line feed, a carriage return directly before it dropped.
// A final line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // The last line has no line feed, so it is taken as it stands and a carriage return at its end
    // stays part of it.
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_blank(std::string_view line) { return util::trim_white_space(line).empty(); }

// An unquoted value must begin with a letter, judged on the whole first UTF-8 character. This
// refuses numbers, lists, anchors and other YAML syntax that starts with a digit or a sign. The
// empty test comes first because the decoder reads at position 0.
Result<std::string> decode_plain(std::string_view value) {
  std::size_t length = 0;
  if (value.empty() || !util::is_alphabetic(util::decode_utf8_at(value, 0, length))) return fail(refuse(kBadScalar));
  // YAML readers may take these words for a boolean or null instead of a string. The whole value
  // is compared, so "No" is refused and "nobody" passes.
  for (const std::string_view word : {"no", "on", "yes", "off", "true", "null", "false"}) {
    if (util::equal_ignoring_ascii_case(value, word)) return fail(refuse(kBadScalar));
  }
  // In YAML ": " would start a nested mapping and " #" a comment. Without the space both are plain
  // text, so "a:b" and "C#" pass.
  if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos) {
    return fail(refuse(kBadScalar));
  }
  return std::string(value);
}

// Expects the caller to have checked that both outer quotes are there. Inside them a quote must be
// doubled: 'it''s' gives it's, while 'a'b' is refused at its lone middle quote.
Result<std::string> decode_single_quoted(std::string_view value) {
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string decoded;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\'') {
      decoded += inner[i];
    } else if (i + 1 < inner.size() && inner[i + 1] == '\'') {
      decoded += '\'';
      ++i;
    } else {
      return fail(refuse(kBadSingleQuoted));
    }
  }
  return decoded;
}

// The value is read as a JSON string, so JSON's escapes apply. A reading that fails or gives
// another type is refused.
Result<std::string> decode_double_quoted(std::string_view value) {
  auto parsed = json::read_json_value(value);
  if (!parsed || !parsed->is_string()) return fail(refuse(kBadDoubleQuoted));
  return parsed->get<std::string>();
}

Result<std::string> decode_value(std::string_view raw) {
  const std::string_view value = util::trim_white_space(raw);
  if (value.empty()) return fail(refuse(kBadScalar));
  if (value.front() == '"') return decode_double_quoted(value);
  // The size test keeps a lone quote from counting as both ends. A value with an opening quote and
  // no closing one falls through to decode_plain, which refuses it because a quote is not a
  // letter.
  if (value.front() == '\'' && value.size() >= 2 && value.back() == '\'') return decode_single_quoted(value);
  return decode_plain(value);
}

// The limit counts characters, not bytes, so text in a multi-byte script gets the same room as
// ASCII.
bool description_acceptable(std::string_view description) {
  if (util::trim_white_space(description).empty()) return false;
  if (util::character_count(description) > kMaxSkillDescriptionChars) return false;
  return description.find_first_of("<>") == std::string_view::npos;
}

}  // namespace

Result<SkillFrontMatter> parse_skill_markdown(std::string_view text, std::string_view expected_name) {
  if (auto ok = adapters::validate_adapter_slug(expected_name); !ok) return fail(std::move(ok.error()));
  if (text.find('\0') != std::string_view::npos) return fail(refuse(kNulByte));
  const auto lines = split_lines(text);
  if (lines.empty() || lines.front() != "---") return fail(refuse(kNoFrontMatter));

  std::optional<std::string> name;
  std::optional<std::string> description;
  std::size_t index = 1;
  bool closed = false;
  for (; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    if (line == "---") {
      closed = true;
      ++index;
      break;
    }
    if (is_blank(line)) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail(refuse(kNotKeyValue));
    const std::string_view key = line.substr(0, colon);
    // The key is compared exactly, so a space before it or before the colon makes it unknown. A
    // slot that already holds a value means the key was repeated.
    std::optional<std::string>* slot = key == "name" ? &name : key == "description" ? &description : nullptr;
    if (slot == nullptr || slot->has_value()) return fail(refuse(kBadKey));
    auto value = decode_value(line.substr(colon + 1));
    if (!value) return fail(std::move(value.error()));
    // Tested after decoding, because an escape such as \n in a double-quoted value becomes a
    // control character only then.
    if (util::contains_control_character(*value)) return fail(refuse(kControlCharacter));
    *slot = std::move(*value);
  }
  if (!closed) return fail(refuse(kUnclosed));
  bool has_body = false;
  // Stops at the first line with content; a body of blank lines counts as none and gets the same
  // text as a missing closing line.
  for (; index < lines.size() && !has_body; ++index) has_body = !is_blank(lines[index]);
  if (!has_body) return fail(refuse(kUnclosed));
  if (!name) return fail(refuse(kNoName));
  if (!description) return fail(refuse(kNoDescription));
  if (*name != expected_name || !description_acceptable(*description)) return fail(refuse(kNameOrDescription));
  return SkillFrontMatter{std::move(*name), std::move(*description)};
}

}  // namespace vlm::adapters
