/*
 * Reads the store key from a dotenv-style text file, or makes that file on a first start. A new
 * key is written out and then read back through the same path as an existing one, so both pass the
 * same checks. The text is split into name and value entries, and a single bad line makes the
 * whole text fail. Since the buffers hold key material, they are wiped as soon as they have
 * served, on error paths too.
 */
#include "storage/credentials/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/platform/fd_io.hpp"
#include "core/util/digest.hpp"
#include "storage/credentials/plain_files.hpp"

namespace vlm::credentials {

namespace {

constexpr std::string_view kKeyFileMissingText = "凭据 .env 文件不存在；不会重新生成密钥或读取系统钥匙串";
constexpr std::string_view kRandomFailedText = "无法取得系统安全随机数";
constexpr std::string_view kKeyFileTooLargeText = "凭据 .env 文件过大";
constexpr std::string_view kSyntaxText = "凭据 .env 格式无效";
constexpr std::string_view kDuplicateKeyText = ".env 中的加密密钥不能重复定义";
constexpr std::string_view kBadKeyText = "VLM_STORE_ENCRYPTION_KEY 必须是 64 位十六进制随机密钥";
constexpr std::string_view kNoKeyText = ".env 缺少 VLM_STORE_ENCRYPTION_KEY";
constexpr std::size_t kKeyHexDigits = kKeyBytes * 2;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Digits and dots are allowed after the first character only: "_A1.b" is a name, "1A" is not.
bool is_name_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '.';
}

// Returns a view into the caller's text without copying, so that text must outlive the result.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only blanks or a comment may follow a closing quote.
bool rest_is_comment(std::string_view rest) {
  rest = trim_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

// Handles three forms. 'a#b' is taken literally, "a\tb" has its escapes decoded, and a bare a#b #
// note yields a#b. An empty value is valid.
Result<std::string> parse_value(std::string_view raw) {
  const auto syntax = [] { return fail(AppError::other(std::string(kSyntaxText))); };
  raw = trim_blanks(raw);
  if (raw.empty()) return std::string();
  if (raw.front() == '\'') {
    // Single quotes know no escapes, so the very next one ends the value. 'a' # note is accepted,
    // 'a' b is a syntax error.
    const auto end = raw.find('\'', 1);
    if (end == std::string_view::npos || !rest_is_comment(raw.substr(end + 1))) return syntax();
    return std::string(raw.substr(1, end - 1));
  }
  if (raw.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '"') {
        if (!rest_is_comment(raw.substr(i + 1))) {
          wipe(out);
          return syntax();
        }
        return out;
      }
      if (c == '\\') {
        // A backslash as the last character leaves the loop and is treated like a missing closing
        // quote.
        if (++i >= raw.size()) break;
        switch (raw[i]) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '$': out += '$'; break;
          // Unknown escapes are refused rather than kept as written, so a typing error cannot
          // change a value unnoticed.
          default: wipe(out); return syntax();
        }
        continue;
      }
      out += c;
    }
    wipe(out);
    return syntax();
  }
  // A bare value ends at a comment that follows a blank.
  std::size_t end = raw.size();
  // Starts at 1 because the test looks at the character before the "#".
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '#' && is_blank(raw[i - 1])) {
      end = i;
      break;
    }
  }
  auto value = trim_blanks(raw.substr(0, end));
  // A quote left inside a bare value, as in ab'c, is an error and not part of the text.
  if (value.find_first_of("'\"") != std::string_view::npos) return syntax();
  return std::string(value);
}

}  // namespace

Result<std::vector<EnvEntry>> parse_env_text(std::string_view text) {
  std::vector<EnvEntry> entries;
  // Entries parsed before the bad line may already hold the key, so their values are wiped before
  // the error goes out.
  const auto syntax = [&] {
    for (auto& e : entries) wipe(e.value);
    return fail(AppError::other(std::string(kSyntaxText)));
  };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a newline, nl is npos and substr takes all that remains, so the last line needs no
    // line end.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_blanks(line);
    if (line.empty() || line.front() == '#') continue;
    // "export" is a prefix only when a blank follows: "export A=1" defines A, while "exported=1"
    // defines a name of its own.
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) line = trim_blanks(line.substr(6));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return syntax();
    const auto name = trim_blanks(line.substr(0, eq));
    if (name.empty()) return syntax();
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (!is_name_char(name[i], i == 0)) return syntax();
    }
    auto value = parse_value(line.substr(eq + 1));
    if (!value) return syntax();
    entries.push_back({std::string(name), std::move(*value)});
  }
  return entries;
}

Result<StoreKey> load_store_key(const std::filesystem::path& key_file, bool store_exists, bool env_file_chosen) {
  struct stat st {};
  if (::stat(key_file.c_str(), &st) != 0) {
    // With a store present, a new key could not open its entries, and a file chosen by setting is
    // expected to exist already. Only when neither holds is a key generated.
    if (store_exists || env_file_chosen) return fail(AppError::other(std::string(kKeyFileMissingText)));
    StoreKey fresh;
    if (RAND_bytes(fresh.bytes().data(), static_cast<int>(fresh.bytes().size())) != 1) {
      return fail(AppError::other(std::string(kRandomFailedText)));
    }
    std::string text(kKeyEntryName);
    text += '=';
    text += util::hex_encode(fresh.bytes());
    text += '\n';
    auto written = write_new_store_file(key_file, text);
    // The text holds the key in hex, so it is wiped before the outcome of the write is looked at.
    wipe(text);
    if (!written) return fail(std::move(written.error()));
  }
  if (auto ok = check_plain_file(key_file, kMaxKeyFileBytes); !ok) return fail(std::move(ok.error()));
  platform::UniqueFd fd(::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(AppError::io_from_errno(errno, "open " + key_file.string()));
  std::string bytes;
  // Asks for one byte more than allowed, so that a file of exactly the maximum size can be told
  // from a longer one.
  if (auto ok = platform::read_up_to(fd.get(), kMaxKeyFileBytes + 1, bytes); !ok) {
    wipe(bytes);
    return fail(std::move(ok.error()));
  }
  fd.reset();
  if (bytes.size() > kMaxKeyFileBytes) {
    wipe(bytes);
    return fail(AppError::other(std::string(kKeyFileTooLargeText)));
  }
  auto entries = parse_env_text(bytes);
  // The entries own copies of their text, so the buffer can go before the parse result is checked.
  wipe(bytes);
  if (!entries) return fail(std::move(entries.error()));

  std::optional<StoreKey> key;
  std::optional<AppError> failure;
  // The loop has no early exit: after a failure it still visits the remaining entries, because the
  // values of all of them, whatever their name, have to be wiped.
  for (auto& entry : *entries) {
    if (!failure && entry.name == kKeyEntryName) {
      // A second valid-looking definition is refused even when it repeats the same digits.
      if (key) {
        failure = AppError::other(std::string(kDuplicateKeyText));
      } else {
        // The length test comes first because the copy below has no bound of its own: 64 digits
        // decode to exactly the 32 bytes of the key array.
        auto decoded = entry.value.size() == kKeyHexDigits ? util::hex_decode(entry.value)
                                                           : Result<std::string>(fail(AppError::invalid("")));
        if (!decoded) {
          failure = AppError::other(std::string(kBadKeyText));
        } else {
          key.emplace();
          std::copy(decoded->begin(), decoded->end(), key->bytes().begin());
          wipe(*decoded);
        }
      }
    }
    wipe(entry.value);
  }
  if (failure) return fail(std::move(*failure));
  if (!key) return fail(AppError::other(std::string(kNoKeyText)));
  return std::move(*key);
}

}  // namespace vlm::credentials
