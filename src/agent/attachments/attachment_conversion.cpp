/*
 * Turns one uploaded attachment into text for the page. A convert request first claims its slot in
 * the shared conversions table, then checks the name and body, and looks at the slot's stop token
 * between the steps. A body that is already text is returned directly; other bodies go through a
 * temporary file whose URL is handed to the tool server. Inner steps fail with AppError, which
 * to_attachment_error folds into the code and message pair. Begin, cancel and convert meet on the
 * same key of window and canonical id.
 */
#include "agent/attachments/attachment_conversion.hpp"

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <new>

#include <nlohmann/json.hpp>

#include "core/logging/logging.hpp"
#include "core/paths/paths.hpp"
#include "core/platform/fd_io.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/url/file_url.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/text_codec.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "core/util/uuid.hpp"
#include "records/mcp_server.hpp"
#include "storage/mcp_servers/registry.hpp"

namespace vlm::attachments {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "velmora_lib::agent_attachment";
// A name at the character limit fits even if each character takes four UTF-8 bytes and each byte
// is a three-byte %XX escape: 255 * 4 * 3 = 3060.
constexpr std::size_t kMaxEncodedNameBytes = 3060;
constexpr std::size_t kMaxNameCharacters = 255;
constexpr std::size_t kMaxSuffixBytes = 16;
// Bounds how many bytes are written between two looks at the stop token.
constexpr std::size_t kWritePieceBytes = 131072;

AppError invalid(std::string_view text) { return AppError::invalid(std::string(text)); }

// Only the key is folded, so name must be passed in lower case. If two keys differ only in case,
// the first in map order wins. The pointer leads into the map and lasts no longer than it.
const std::string* find_header(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (util::ascii_lowercase(key) == name) return &value;
  }
  return nullptr;
}

// Accepts tab and printable ASCII. Bytes from 0x80 up are refused, so a name outside ASCII has to
// arrive percent-encoded.
bool is_header_text(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// An absent header gets the same refusal as a badly encoded one. Each escape is checked before
// decoding, so percent_decode is given only complete ones: "a%20b" becomes "a b", while "a%2" is
// refused because the second digit would lie past the end.
Result<std::string> decode_name_header(const std::string* header) {
  const auto refuse = [] { return fail(invalid(kNameEncodingText)); };
  if (header == nullptr || header->size() > kMaxEncodedNameBytes || !is_header_text(*header)) return refuse();
  for (std::size_t i = 0; i < header->size(); ++i) {
    if ((*header)[i] != '%') continue;
    if (i + 2 >= header->size() || util::hex_digit_value((*header)[i + 1]) < 0 ||
        util::hex_digit_value((*header)[i + 2]) < 0) {
      return refuse();
    }
  }
  std::string name = util::percent_decode(*header);
  // Well-formed escapes can still spell bytes that are no text, such as %FF.
  if (!util::is_valid_utf8(name)) return refuse();
  return name;
}

// Runs on the decoded name, so a separator sent as %2F is found too. The limit counts characters,
// not bytes.
Status check_name(std::string_view name) {
  if (util::trim_white_space(name).empty() || util::character_count(name) > kMaxNameCharacters ||
      name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      !paths::validate_relative_path_text(fs::path(), name)) {
    return fail(invalid(kNameUnusableText));
  }
  return {};
}

// The part after the last dot, in its original case: "a.tar.gz" gives "gz", ".txt" gives "txt",
// and both "name" and "name." give an empty string.
std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

// md, markdown and txt files whose bytes (without a UTF-8 byte-order mark) are UTF-8 without NUL.
std::optional<std::string_view> plain_text(std::string_view name, std::string_view body) {
  const std::string ext = util::ascii_lowercase(extension_of(name));
  if (ext != "md" && ext != "markdown" && ext != "txt") return std::nullopt;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  // Not an error: a txt file in another encoding is left to the converter instead. The returned
  // view points into the caller's body.
  if (!util::is_valid_utf8(body) || body.find('\0') != std::string_view::npos) return std::nullopt;
  return body;
}

// ".ext" for an extension of at most 16 ASCII letters and digits; nothing otherwise.
std::string temp_suffix(std::string_view name) {
  // This suffix is the only part of the user's name that reaches the temporary path: "report.docx"
  // gives ".docx", while an extension with a space or a non-ASCII letter gives none.
  const std::string ext = extension_of(name);
  if (ext.empty() || ext.size() > kMaxSuffixBytes) return {};
  for (char c : ext) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return {};
  }
  return "." + ext;
}

// The temporary copy of the document, removed when this goes unless already removed.
class TempFile {
 public:
  TempFile() = default;
  // Two owners of one path would both try to unlink it.
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // Creates the file and writes the bytes in pieces, looking at the token before each.
  Status write(std::string_view name, std::string_view bytes, std::stop_token cancel) {
    const std::string suffix = temp_suffix(name);
    std::string pattern = (fs::path(g_get_tmp_dir()) / (std::string(kTempFilePrefix) + "XXXXXX")).string() + suffix;
    // mkstemps replaces the XXXXXX in place and needs the suffix length to find it, which is why
    // the buffer is writable and the suffix comes last.
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return fail(AppError::other(std::string(kTempWriteText)));
    // Recorded before the first byte is written, so a write that fails or is cancelled still
    // leaves the destructor a file to remove.
    path_ = pattern;
    platform::UniqueFd file(fd);
    // 300000 bytes go out as 131072, 131072 and 37856; substr shortens the last piece.
    for (std::size_t at = 0; at < bytes.size(); at += kWritePieceBytes) {
      if (cancel.stop_requested()) return fail(AppError::cancelled());
      if (!platform::write_all(fd, bytes.substr(at, kWritePieceBytes))) {
        return fail(AppError::other(std::string(kTempWriteText)));
      }
    }
    // Some write errors, such as a failing disk, may show only when the data is flushed.
    if (::fsync(fd) != 0) return fail(AppError::other(std::string(kTempWriteText)));
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    // release() takes the descriptor from its owner, so it is not closed twice and the result of
    // close can be checked.
    if (::close(file.release()) != 0) return fail(AppError::other(std::string(kTempWriteText)));
    return {};
  }

  // Removes the file now; the failure is the caller's to report.
  bool remove() {
    if (path_.empty()) return true;
    // A file that somebody else has already deleted counts as removed.
    const bool removed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
    // Cleared even after a failure, so the destructor does not try again.
    path_.clear();
    return removed;
  }

 private:
  std::string path_;
};

// Invalid keeps its own text and gains the advice on splitting the document. Cancelled passes
// unchanged, so the page still sees it as a cancellation. For other kinds the original text gives
// way to a fixed message.
AppError map_markitdown_call_error(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::Invalid: return AppError::invalid(error.text() + std::string(kNoPagingText));
    case ErrorKind::Cancelled: return error;
    default:
      return AppError::other(std::string(kCallFailedText) + std::string(kNoPagingText) + std::string(kRestartHintText));
  }
}

using Conversion = std::expected<std::string, AttachmentConversionError>;

Conversion failed(const AppError& error) { return std::unexpected(to_attachment_error(error)); }

// Steps of the MarkItDown road; the temporary file is gone on every way out.
Conversion convert_with_markitdown(const db::ManagerDb& db, const MarkitdownConnector& connect, std::string_view name,
                                   std::string_view bytes, std::stop_token cancel) {
  // The guard lives only inside the lambda, so the database is unlocked again before the
  // connection and the tool call, which may take long.
  Result<records::ServerConfig> record = [&] {
    auto guard = db.lock();
    return mcp_servers::select_mcp_servers(guard.conn(), kMarkitdownServerId);
  }();
  if (!record) {
    if (record.error().kind() == ErrorKind::NotFound) {
      return failed(AppError::not_found(std::string(kMarkitdownMissingText)));
    }
    return failed(record.error());
  }
  // Finding the id is not enough: the record must be the built-in preset running over stdio, since
  // the tool is handed a URL of a file on this machine.
  if (!record->builtin || record->transport != records::McpTransport::Stdio) {
    return failed(invalid(kMarkitdownNotBuiltinText));
  }
  if (cancel.stop_requested()) return failed(AppError::cancelled());

  // An empty connector is allowed and ends as an ordinary conversion failure.
  auto session = connect ? connect(cancel) : fail(AppError::unsupported("MCP connections are not available"));
  if (!session) {
    const AppError& error = session.error();
    // Denied gets a code of its own, which to_attachment_error does not produce, so the page can
    // tell a start that needs consent from a failed conversion.
    if (error.kind() == ErrorKind::Denied) {
      return std::unexpected(AttachmentConversionError{"consent_required", std::string(kConsentRequiredText)});
    }
    if (error.kind() == ErrorKind::Cancelled) return failed(error);
    return failed(AppError::other(std::string(kConnectionFailedText) + error.display()));
  }
  MarkitdownSession& markitdown = **session;
  // Checked before the document is written to disk, so a server without the tool leaves no file to
  // remove.
  if (!markitdown.offers_convert_to_markdown()) return failed(AppError::unsupported(std::string(kToolMissingText)));

  TempFile temp;
  if (auto written = temp.write(name, bytes, cancel); !written) {
    temp.remove();  // a failure to remove the partial file is not what the user needs to hear
    return failed(written.error());
  }
  // On a failure path the cause of the failure is what gets reported; a file that could not be
  // removed is only logged.
  const auto report_failure = [&](const AppError& error) {
    if (!temp.remove()) logging::log(logging::Level::Warn, kLogTarget, kTempRemoveWarning);
    return failed(error);
  };
  const auto url = url::file_url_from_path(temp.path());
  if (!url) return report_failure(invalid(kTempFolderText));

  auto result = markitdown.call_convert_to_markdown(json{{"uri", *url}}, cancel);
  if (!result) {
    // Read before shut_down, so the tests below judge the state in which the call left the
    // session.
    const bool closed = markitdown.is_closed();
    if (closed) (void)markitdown.shut_down();
    const AppError& error = result.error();
    // A connection that went away during the call is reported as a cancellation. Conflict counts
    // only with a closed session; Other is recognised by its exact text, so kConnectionClosedText
    // must stay equal to the text the session uses.
    if ((error.kind() == ErrorKind::Conflict && closed) ||
        (error.kind() == ErrorKind::Other && error.text() == kConnectionClosedText)) {
      return report_failure(AppError::cancelled());
    }
    return report_failure(map_markitdown_call_error(error));
  }
  // After a successful call a file that cannot be removed is an error of its own, and the
  // converted text is not returned.
  if (!temp.remove()) return failed(AppError::other(std::string(kTempRemoveText)));
  auto text = extract_markitdown_text(*result);
  if (!text) return failed(text.error());
  // A cancellation that arrived during the call wins over a finished text.
  if (cancel.stop_requested()) return failed(AppError::cancelled());
  return std::move(*text);
}

}  // namespace

// Yields one of two codes: Cancelled maps to "cancelled" with a fixed message, and every other
// kind to "conversion_failed" with the error's display text.
AttachmentConversionError to_attachment_error(const AppError& error) {
  if (error.kind() == ErrorKind::Cancelled) return {"cancelled", std::string(kCancelledMessage)};
  return {"conversion_failed", error.display()};
}

std::string attachment_error_json(const AttachmentConversionError& error) {
  // ordered_json keeps code before message. dump() throws on text that is not UTF-8, so both
  // strings must be valid.
  nlohmann::ordered_json out = {{"code", error.code}, {"message", error.message}};
  return out.dump();
}

// The id is brought to canonical form first, so an upper-case id here and a lower-case one in the
// later request name the same slot.
Status begin_agent_attachment(const AttachmentConversions& conversions, std::string_view window,
                              std::string_view conversion_id) {
  auto id = parse_conversion_id(conversion_id);
  if (!id) return fail(std::move(id.error()));
  return conversions.begin_conversion(ConversionKey{std::string(window), std::move(*id)});
}

// Fails only for a malformed id. Cancelling an id that has no slot, perhaps because its conversion
// has just ended, succeeds.
Status cancel_agent_attachment(const AttachmentConversions& conversions, std::string_view window,
                               std::string_view conversion_id) {
  auto id = parse_conversion_id(conversion_id);
  if (!id) return fail(std::move(id.error()));
  conversions.cancel_conversion(ConversionKey{std::string(window), std::move(*id)});
  return {};
}

std::expected<std::string, AttachmentConversionError> convert_agent_attachment(const AttachmentConversions& conversions,
                                                                               const db::ManagerDb& db,
                                                                               const MarkitdownConnector& connect,
                                                                               const AttachmentRequest& request) {
  ConversionKey key{request.window, {}};
  // An id sent by the page must have been registered through begin_agent_attachment; otherwise the
  // claim below ends as cancelled.
  if (const std::string* header = find_header(request.headers, kConversionIdHeader)) {
    if (!is_header_text(*header)) return failed(invalid(kConversionIdText));
    auto id = parse_conversion_id(*header);
    if (!id) return failed(id.error());
    key.id = std::move(*id);
  } else {
    // Without an id the conversion registers itself; nobody else can cancel it.
    key.id = util::new_uuid_v4();
    if (auto begun = conversions.begin_conversion(key); !begun) return failed(begun.error());
  }
  // Claimed before the name and body are checked, so a refused request also gives its slot back:
  // the claim's destructor frees it on every return below.
  auto claim = conversions.claim_conversion(key);
  if (!claim) return failed(claim.error());
  const std::stop_token cancel = claim->token();
  if (cancel.stop_requested()) return failed(AppError::cancelled());
  if (!request.raw) return failed(invalid(kRawBodyText));
  auto name = decode_name_header(find_header(request.headers, kNameHeader));
  if (!name) return failed(name.error());
  if (auto usable = check_name(*name); !usable) return failed(usable.error());
  if (request.body.empty()) return failed(invalid(kEmptyFileText));

  if (const auto text = plain_text(*name, request.body)) {
    if (util::trim_white_space(*text).empty()) return failed(invalid(kNoTextText));
    if (cancel.stop_requested()) return failed(AppError::cancelled());
    return std::string(*text);
  }
  auto converted = convert_with_markitdown(db, connect, *name, request.body, cancel);
  // Stopping the token can surface as some other failure on the way, so with the token stopped a
  // plain failure is reported as cancelled. "consent_required" is kept as it is.
  if (!converted && converted.error().code == "conversion_failed" && cancel.stop_requested()) {
    return failed(AppError::cancelled());
  }
  return converted;
}

// Items of another type or shape are skipped, not refused: texts "A" and "B" with an image between
// them give "A", a blank line and "B". A result without usable items ends in the no-text error.
Result<std::string> extract_markitdown_text(const json& result) {
  if (const auto error = result.find("isError"); error != result.end() && error->is_boolean() && error->get<bool>()) {
    return fail(invalid(kConvertFailedText));
  }
  std::string text;
  bool first = true;
  if (const auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      const auto type = item.find("type");
      const auto piece = item.find("text");
      if (type == item.end() || *type != "text" || piece == item.end() || !piece->is_string()) continue;
      const auto& part = piece->get_ref<const std::string&>();
      try {
        // Reserves room for the separator and the piece, so running out of memory is caught here
        // and the appends below need no new allocation.
        text.reserve(text.size() + (first ? 0 : 2) + part.size());
      } catch (const std::bad_alloc&) {
        return fail(AppError::other(std::string(kMergeMemoryText)));
      } catch (const std::length_error&) {
        return fail(AppError::other(std::string(kMergeMemoryText)));
      }
      // The flag, not an empty text, decides: an empty first item followed by "B" still gives a
      // blank line before "B".
      if (!first) text.append("\n\n");
      text.append(part);
      first = false;
    }
  }
  if (util::trim_white_space(text).empty()) return fail(invalid(kNoTextText));
  return text;
}

}  // namespace vlm::attachments
