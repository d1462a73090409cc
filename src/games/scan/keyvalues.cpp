/*
 * Turns KeyValues text into nested maps by recursive descent. parse_keyvalues_text checks the
 * whole input and strips leading byte-order marks, then hands it to a Reader; parse_object pulls
 * tokens from next() and calls itself for each opening brace. All levels of that recursion share
 * one position and one token count, so an inner object resumes where the outer one stopped and the
 * token limit covers the whole document. The first error ends the parse, and no partial object is
 * returned.
 */
#include "games/scan/keyvalues.hpp"

#include <optional>
#include <utility>

#include "core/util/ascii_text.hpp"
#include "core/util/utf8.hpp"

namespace vlm::games_scan {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

AppError positioned(std::size_t position, std::string_view reason) {
  return AppError::invalid("KeyValues 在字节 " + std::to_string(position) + ": " + std::string(reason));
}

bool is_separator_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

enum class TokenKind { End, Open, Close, String };

// `text` is filled for String tokens only. A default Token is End, which is what next() returns
// when the input runs out.
struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;
};

class Reader {
 public:
  // Keeps a view, so the text must outlive the Reader.
  explicit Reader(std::string_view text) : text_(text) {}

  // `braced` decides which token may end the object: "}" for a nested one, end of input for the
  // top level. The top level has depth 0, so 32 nested levels pass and the 33rd fails on entry.
  Result<KeyValuesObject> parse_object(std::size_t depth, bool braced) {
    if (depth > kKeyValuesMaxDepth) return fail(positioned(pos_, "嵌套深度超限"));
    KeyValuesObject object;
    while (true) {
      auto key = next();
      if (!key) return fail(std::move(key.error()));
      if (key->kind == TokenKind::End) {
        if (braced) return fail(positioned(pos_, "缺少键或对象未闭合"));
        return object;
      }
      if (key->kind == TokenKind::Close) {
        if (braced) return object;
        return fail(positioned(pos_, "缺少键或对象未闭合"));
      }
      if (key->kind == TokenKind::Open) return fail(positioned(pos_, "缺少键或对象未闭合"));
      // Lowercasing before the insert makes "Name" and "name" the same key, so the pair fails
      // below as a repeat.
      key->text = util::ascii_lowercase(key->text);

      auto value_token = next();
      if (!value_token) return fail(std::move(value_token.error()));
      KeyValuesValue value;
      switch (value_token->kind) {
        case TokenKind::End:
        case TokenKind::Close: return fail(positioned(pos_, "键后缺少值"));
        case TokenKind::Open: {
          // next() has already consumed the "{"; the nested call consumes everything up to and
          // including the matching "}".
          auto nested = parse_object(depth + 1, true);
          if (!nested) return fail(std::move(nested.error()));
          value.value = std::move(*nested);
          break;
        }
        case TokenKind::String: value.value = std::move(value_token->text); break;
      }
      if (!object.try_emplace(std::move(key->text), std::move(value)).second) {
        return fail(positioned(pos_, "重复的键"));
      }
    }
  }

 private:
  Result<Token> next() {
    if (auto skipped = skip_separators(); !skipped) return fail(std::move(skipped.error()));
    if (pos_ >= text_.size()) return Token{};
    // Braces count as tokens too; the end of input does not, as it returns above.
    if (++tokens_ > kKeyValuesMaxTokens) return fail(positioned(pos_, "超出 token 数量限制"));
    const char c = text_[pos_];
    if (c == '{' || c == '}') {
      ++pos_;
      return Token{c == '{' ? TokenKind::Open : TokenKind::Close, {}};
    }
    auto text = c == '"' ? quoted() : unquoted();
    if (!text) return fail(std::move(text.error()));
    // Checked on the finished token, because the text is gathered byte by byte and a single byte
    // may be part of a longer character.
    if (!util::is_valid_utf8(*text)) return fail(invalid_utf8_error(pos_));
    // front() needs a non-empty string, and a quoted "" is a legal token. The test sees the
    // decoded text, so quoting does not exempt a string.
    if (!text->empty() && (text->front() == '#' || text->front() == '[' || text->front() == ']')) {
      return fail(positioned(pos_, "不支持 includes 或平台条件"));
    }
    return Token{TokenKind::String, std::move(*text)};
  }

  // Comments are recognised only between tokens: unquoted() does not stop at "/", so a//b is one
  // string.
  Status skip_separators() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_separator_space(c)) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        const auto end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        // The closing "*/" may not share the opening's star: "/*/" is still open.
        const auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          pos_ = text_.size();
          return fail(positioned(pos_, "未闭合注释"));
        }
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // Pieces are one or two bytes long, so checking after the append overshoots the limit by two
  // bytes at most.
  Status append(std::string& out, std::string_view bytes) {
    out.append(bytes);
    if (out.size() > kKeyValuesMaxStringBytes) return fail(positioned(pos_, "字符串超出大小限制"));
    return {};
  }

  Result<std::string> quoted() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return fail(positioned(pos_, "未闭合字符串"));
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        if (auto ok = append(out, std::string_view(&c, 1)); !ok) return fail(std::move(ok.error()));
        continue;
      }
      if (pos_ >= text_.size()) return fail(positioned(pos_, "截断的转义序列"));
      const char escaped = text_[pos_++];
      std::string_view replacement;
      switch (escaped) {
        case '"': replacement = "\""; break;
        case '\\': replacement = "\\"; break;
        case 'n': replacement = "\n"; break;
        case 'r': replacement = "\r"; break;
        case 't': replacement = "\t"; break;
        // An unknown escape keeps its backslash. pos_ is already past both characters, so the two
        // bytes before it are copied: "D:\Steam" stays as written, while "\n" becomes a line feed.
        default: replacement = text_.substr(pos_ - 2, 2); break;
      }
      if (auto ok = append(out, replacement); !ok) return fail(std::move(ok.error()));
    }
  }

  // Backslashes are plain characters here. next() calls this on a character that is no separator,
  // quote or brace, so the result is never empty and the position moves on.
  Result<std::string> unquoted() {
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_separator_space(c) || c == '"' || c == '{' || c == '}') break;
      ++pos_;
      if (auto ok = append(out, std::string_view(&c, 1)); !ok) return fail(std::move(ok.error()));
    }
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t tokens_ = 0;
};

}  // namespace

AppError invalid_utf8_error(std::size_t position) { return positioned(position, "无效 UTF-8"); }

Result<KeyValuesObject> parse_keyvalues_text(std::string_view text) {
  // The size is tested before the byte-order marks are removed, so they count towards the limit.
  if (text.size() > kKeyValuesMaxBytes || text.find('\0') != std::string_view::npos) {
    return fail(AppError::invalid("KeyValues 超出大小限制或包含空字节"));
  }
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return Reader(text).parse_object(0, false);
}

}  // namespace vlm::games_scan
