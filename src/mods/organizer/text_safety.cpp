/*
 * Judges texts in layers, each built on the one before. fits_char_limit trims and bounds a text,
 * model_safe_text rejects forms resembling paths, addresses or credentials, and
 * is_trusted_display_name also wants at least one word that is not generic.
 * has_meaningful_name_words drops common folder words first and then asks is_trusted_display_name
 * about the rest. The path and input checks at the end apply that test to path components and JSON
 * members, stopping at the first that passes.
 */
#include "mods/organizer/text_safety.hpp"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/ascii_text.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/uuid.hpp"

namespace vlm::mod_organizer {

namespace {

constexpr std::array<std::string_view, 12> kArchiveEndings{".zip", ".rar", ".7z",  ".tar",    ".gz",  ".bz2",
                                                           ".xz",  ".pak", ".jar", ".mcpack", ".mod", ".001"};
constexpr std::array<std::string_view, 16> kGenericWords{"v",       "id",      "7z",       "mod",     "zip",     "rar",
                                                         "mods",    "pack",    "file",     "archive", "package", "unnamed",
                                                         "unknown", "version", "download", "untitled"};
constexpr std::array<std::string_view, 7> kGenericPrefixes{"mod", "download", "file", "pack", "id", "version", "v"};
// Compared with whole lower-cased pieces of a name, so "data" is dropped but "database" stays.
constexpr std::array<std::string_view, 46> kFolderWords{
    "z",        "p",        "zz",       "zzz",       "bin",       "mod",         "pak",      "data",
    "main",     "init",     "core",     "mods",      "paks",      "game",        "info",     "index",
    "asset",    "audio",    "ue4ss",    "win64",     "config",    "readme",      "assets",   "binary",
    "plugin",   "script",   "sounds",   "common",    "configs",   "default",     "license",  "content",
    "plugins",  "scripts",  "enabled",  "manifest",  "settings",  "contents",    "textures", "resource",
    "binaries", "disabled", "metadata", "resources", "logicmods", "localization"};
// Labels and the fixed prefixes of common credential formats (model service secret keys, code
// host personal tokens classic and fine-grained, cloud access key ids, chat bot tokens).
constexpr std::array<std::string_view, 9> kCredentialStarts{"bearer ", "password:",   "token:", "api key:", "sk-",
                                                            "ghp_",    "github_pat_", "akia",   "xoxb-"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view text) {
  for (const auto item : list) {
    if (item == text) return true;
  }
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for an empty text, so callers that need at least one character check the length themselves.
bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool has_alphabetic(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (util::is_alphabetic(util::decode_utf8_at(text, i, len))) return true;
    i += len;
  }
  return false;
}

// Expects a lower-cased word, as the word lists and prefixes are in lower case.
bool is_generic_word(std::string_view w) {
  if (contains(kGenericWords, w)) return true;
  // Six or more hex digits are taken for a hash or id, which also catches plain words such as
  // "facade".
  if (w.size() >= 6 && all_of(w, is_hex)) return true;
  // A long run of letters and digits is taken for a generated token only if it holds a digit; a
  // long word of letters alone goes on to the later rules.
  if (w.size() >= 24 && all_of(w, is_ascii_alnum)) {
    for (char c : w) {
      if (is_ascii_digit(c)) return true;
    }
  }
  // Strips leading "v"s so that version marks fall out: "v2" leaves "2", which has no letter, and
  // "vv" leaves nothing. Plain numbers are generic by the same rule.
  std::string_view rest = w;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  if (rest.empty() || !has_alphabetic(rest)) return true;
  // A prefix followed by digits alone is generic: "mod12" is, "mod12a" is not.
  for (const auto prefix : kGenericPrefixes) {
    if (w.size() > prefix.size() && w.starts_with(prefix) && all_of(w.substr(prefix.size()), is_ascii_digit)) {
      return true;
    }
  }
  return false;
}

// Accepts 32 bare hex digits or the 36-character dashed form, the latter also inside braces (38
// characters) or after "urn:uuid:" in any case (9 more characters).
bool is_uuid_form(std::string_view s) {
  if (s.size() == 32 && all_of(s, is_hex)) return true;
  std::string_view inner = s;
  if (inner.size() == 38 && inner.front() == '{' && inner.back() == '}') inner = inner.substr(1, 36);
  const std::string lower = util::ascii_lowercase(inner);
  if (std::string_view(lower).starts_with("urn:uuid:")) inner = inner.substr(9);
  if (inner.size() != 36) return false;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? inner[i] != '-' : !is_hex(inner[i])) return false;
  }
  return true;
}

// Keeps empty pieces, so "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The result therefore always has a last element, which path_has_meaningful_part relies on. The
// pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// A value that is not an object, a missing key and a non-string member all count as no evidence,
// so callers need not check the kinds first.
bool text_member_meaningful(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && has_meaningful_name_words(it->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string> fits_char_limit(std::string_view text, std::size_t max_chars) {
  const auto trimmed = util::trim_white_space(text);
  // The limit counts characters, not bytes, so multi-byte text is not cut short by its encoding.
  if (trimmed.empty() || util::character_count(trimmed) > max_chars) return std::nullopt;
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t len = 0;
    // Looks only at the trimmed text: a newline at the end is gone by now, while one in the middle
    // rejects the text.
    if (util::is_control_character(util::decode_utf8_at(trimmed, i, len))) return std::nullopt;
    i += len;
  }
  return std::string(trimmed);
}

std::optional<std::string> model_safe_text(std::string_view text, std::size_t max_chars) {
  auto fitted = fits_char_limit(text, max_chars);
  if (!fitted) return std::nullopt;
  if (fitted->find_first_of("/=?@\\") != std::string::npos) return std::nullopt;
  const std::string lower = util::ascii_lowercase(*fitted);
  for (const auto start : kCredentialStarts) {
    if (std::string_view(lower).starts_with(start)) return std::nullopt;
  }
  // `fitted` is never empty here, so back() is valid.
  if (fitted->back() == ':') return std::nullopt;
  return fitted;
}

bool is_trusted_display_name(std::string_view text) {
  const auto safe = model_safe_text(text, kNameCharLimit);
  if (!safe) return false;
  const std::string lower = util::lower_case_full(*safe);
  for (const auto ending : kArchiveEndings) {
    if (std::string_view(lower).ends_with(ending)) return false;
  }
  const auto words = util::alphanumeric_words(lower);
  if (words.empty()) return false;
  bool meaningful = false;
  for (const auto word : words) {
    // One telling word is enough: "Mod v2 Armor" passes on "armor" alone.
    if (!is_generic_word(word)) meaningful = true;
  }
  if (!meaningful) return false;
  // The word test can miss a UUID, because a four-digit group such as "e29b" is too short for the
  // hex rule of is_generic_word; the whole text is therefore checked as well.
  return !is_uuid_form(*safe);
}

bool has_meaningful_name_words(std::string_view text) {
  const std::string lower = util::lower_case_full(text);
  std::string joined;
  bool first = true;
  // "Data_Armor-main.v2" loses "data" and "main" and is judged as "armor v2". A name made only of
  // folder words leaves an empty text, which is not trusted.
  for (const auto piece : split_any(lower, "_- .")) {
    if (contains(kFolderWords, piece)) continue;
    if (!first) joined.push_back(' ');
    joined += piece;
    first = false;
  }
  return is_trusted_display_name(joined);
}

std::optional<std::string> file_name_of_path(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return std::nullopt;
  // A trailing separator names a folder, so there is no file name to return.
  if (!text.empty() && (text.back() == '/' || text.back() == '\\')) return std::nullopt;
  const auto cut = text.find_last_of("/\\");
  return model_safe_text(cut == std::string_view::npos ? text : text.substr(cut + 1), kNameCharLimit);
}

bool path_has_meaningful_part(std::string_view text) {
  const auto components = split_any(text, "/");
  const std::string_view last = components.back();
  if (last != "." && last != "..") {
    const auto dot = last.rfind('.');
    // Drops the extension, but a dot in first place starts a name and does not end a stem, so
    // ".config" stays whole.
    const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? last : last.substr(0, dot);
    if (!stem.empty() && has_meaningful_name_words(stem)) return true;
  }
  // Walks the parent folders from the nearest outwards, skipping the last component handled above.
  // In "Armor/1.2.pak" the stem "1.2" has no letters, so "Armor" decides.
  for (std::size_t i = components.size() - 1; i-- > 0;) {
    if (has_meaningful_name_words(components[i])) return true;
  }
  return false;
}

bool organizer_input_has_evidence(const nlohmann::json& input) {
  if (!input.is_object()) return false;
  if (const auto entry = input.find("libraryEntry"); entry != input.end() && text_member_meaningful(*entry, "title")) {
    return true;
  }
  if (const auto receipt = input.find("downloadReceipt");
      receipt != input.end() && text_member_meaningful(*receipt, "title")) {
    return true;
  }
  for (const auto key : {"suggestedDisplayName", "originalTitle", "currentDisplayName"}) {
    if (text_member_meaningful(input, key)) return true;
  }
  // Judged as a path, so the extension does not count: "Armor.pak" is evidence, "Data.pak" is not.
  if (const auto name = input.find("fileName");
      name != input.end() && name->is_string() && path_has_meaningful_part(name->get_ref<const std::string&>())) {
    return true;
  }
  if (const auto paths = input.find("relativeFilePaths"); paths != input.end() && paths->is_array()) {
    for (const auto& path : *paths) {
      // Entries that are not strings are passed over and do not spoil the rest of the list.
      if (path.is_string() && path_has_meaningful_part(path.get_ref<const std::string&>())) return true;
    }
  }
  return false;
}

}  // namespace vlm::mod_organizer
