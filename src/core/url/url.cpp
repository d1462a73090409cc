/*
 * Turns URL text into a Url value and writes such values back as text. parse() trims the input and
 * hands it to a Parser, whose run() walks the bytes through a state machine that fills url_ piece
 * by piece, borrowing missing parts from the optional base. The states share one pointer, one
 * scratch buffer and a few authority flags, so stepping the pointer back or forward is how one
 * state passes a byte to the next. A failing state ends the parse with nothing. The Url methods at
 * the end rebuild href, origin and pathname from the stored parts, which are already encoded.
 */
#include "core/url/url.hpp"
#include "core/url/file_url.hpp"

#include <idn2.h>

#include <algorithm>
#include <memory>

#include "core/url/host_parse.hpp"
#include "core/util/ascii_text.hpp"

namespace vlm::url {
namespace {

// Largest value that fits the 16-bit port_; a written port above it fails the parse.
constexpr std::uint32_t kMaxPort = 65535;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares exactly, so the scheme must already be lower case, as the Scheme state makes it.
// Special schemes treat a backslash as a slash and need a host, except "file", whose host may be
// empty.
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The percent-encode sets of the standard, as predicates on one byte.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Query is contained in SpecialQuery and Path, and Path in Userinfo, hence the recursion; Fragment
// stands apart. "%" is in no set, so escapes already in the input pass through without being
// encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and bytes from 0x80 up are encoded in all sets, so a UTF-8 character becomes one
  // escape per byte.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path: return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  // The unsigned cast keeps bytes from 0x80 up positive, which the range test and the table index
  // below rely on.
  const auto b = static_cast<unsigned char>(c);
  if (!in_set(b, set)) {
    out.push_back(c);
    return;
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out.push_back('%');
  // High nibble first: a space, 0x20, gives "2" and then "0", so "%20".
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// Accepts "C:" and "C|"; with normalized_only just "C:", the form in which the Path state stores a
// drive.
bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The letter must be a whole segment: "C|/x" and "C:" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && util::ascii_lower(s[2]) == 'e');
}

// Lower-casing first lets "%2E" match as well. An escaped dot has to count as a dot, or "%2e%2e"
// would stay in the path as an ordinary segment.
bool is_double_dot(std::string_view s) {
  const std::string l = util::ascii_lowercase(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// There is no final state: run() stops by pointer position, so each state must also handle the end
// of input.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

// Runs the standard's basic URL parser over the pre-processed input.
class Parser {
 public:
  // The base is borrowed, not copied, and must outlive run(). The fields are not reset afterwards,
  // so one Parser serves one parse.
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::optional<Url> run();

 private:
  // The code point at the pointer, or kEof past the end.
  static constexpr int kEof = -1;
  // Reads one byte. The unsigned cast turns 0xFF into 255, which keeps it distinct from kEof.
  int c() const { return p_ < in_.size() ? static_cast<unsigned char>(in_[p_]) : kEof; }
  // What follows the current byte. At the end of input p_ + 1 exceeds the size, where substr would
  // throw, hence the test.
  std::string_view remaining() const {
    return p_ + 1 <= in_.size() ? std::string_view(in_).substr(p_ + 1) : std::string_view{};
  }
  bool special() const { return special_scheme(url_.scheme_); }
  // The standard's "decrease pointer by 1": the next state starts on the code point at hand.
  void reconsume(State& state, State next) {
    // The loop's own ++p_ cancels the decrement. At p_ == 0 the value wraps to the maximum and the
    // increment brings it back to 0.
    state = next;
    --p_;
  }
  // The standard's "increase pointer by 1": the next state starts after the code point that follows.
  void skip_next(State& state, State next) {
    state = next;
    ++p_;
  }
  // An empty query or fragment begins; what follows is appended to it.
  void start_query(State& state) {
    url_.query_ = std::string();
    state = State::Query;
  }
  void start_fragment(State& state) {
    url_.fragment_ = std::string();
    state = State::Fragment;
  }
  // The base's path and query carry over; "?" or "#" starts a new query or fragment. True when
  // the code point begins a relative path instead, whose state the caller then enters (the
  // base's query is dropped).
  bool continue_from_base_path(State& state, int ch) {
    // Callers must have checked base_. On "?" the copied query is replaced by an empty one; on "#"
    // or at the end it stays. The base's fragment is not carried over.
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (ch == '?') {
      start_query(state);
      return false;
    }
    if (ch == '#') {
      start_fragment(state);
      return false;
    }
    if (ch == kEof) return false;
    url_.query_.reset();
    return true;
  }
  // "//" leads past both slashes to the authority; anything else starts `otherwise` here.
  void authority_after_two_slashes(State& state, int ch, State otherwise) {
    // Only the first slash is at the pointer, the second is in remaining(); skip_next together
    // with the loop's increment passes both.
    if (ch == '/' && remaining().starts_with("/")) {
      skip_next(state, State::SpecialAuthorityIgnoreSlashes);
    } else {
      reconsume(state, otherwise);
    }
  }
  void shorten_path();
  // Needs a base; Relative and RelativeSlash, which call it, are reached only after base_ was
  // tested.
  void inherit_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string in_;
  const Url* base_;
  // Unsigned, so "before the first byte" is the maximum value; run() must not take that for the
  // end of input.
  std::size_t p_ = 0;
  Url url_;
  // Holds the piece being collected. States clear it when the piece is done, with two deliberate
  // carry-overs: the first scheme letter into Scheme, and a drive letter from FileHost into Path.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // While set, a ":" belongs to an IPv6 address and does not start the port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

void Parser::shorten_path() {
  auto& path = url_.path_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true)) return;
  if (!path.empty()) path.pop_back();
}

std::optional<Url> Parser::run() {
  State state = State::SchemeStart;
  // The increment runs after each state, so a state that must see the same byte again has to step
  // p_ back first.
  for (;; ++p_) {
    const int ch = c();
    switch (state) {
      case State::SchemeStart:
        // The end test comes before the cast, since kEof is not a byte.
        if (ch != kEof && is_alpha(static_cast<char>(ch))) {
          buffer_.push_back(util::ascii_lower(static_cast<char>(ch)));
          state = State::Scheme;
        } else {
          reconsume(state, State::NoScheme);
        }
        break;
      case State::Scheme:
        if (ch != kEof &&
            (is_alpha(static_cast<char>(ch)) || is_digit(static_cast<char>(ch)) || ch == '+' || ch == '-' || ch == '.')) {
          buffer_.push_back(util::ascii_lower(static_cast<char>(ch)));
        } else if (ch == ':') {
          url_.scheme_ = buffer_;
          buffer_.clear();
          // "file" is tested first because it is special too but has its own host and drive letter
          // rules.
          if (url_.scheme_ == "file") {
            // A base with the same special scheme makes "http:x" relative to it; without one, the
            // text after the colon is read as an authority.
            state = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with("/")) {
            // This slash is consumed here, so a path entered from PathOrAuthority starts after its
            // leading slash.
            skip_next(state, State::PathOrAuthority);
          } else {
            // No slash after the colon, as in "mailto:a", makes the rest one opaque text instead
            // of segments.
            url_.opaque_path_ = std::string();
            state = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state = State::NoScheme;
          // What looked like a scheme was none, as in "a/b": rewinds so that the loop's increment
          // restarts at byte 0.
          p_ = static_cast<std::size_t>(-1);
        }
        break;
      case State::NoScheme:
        // A reference without a scheme needs a base, and an opaque path has no segments to resolve
        // against, so there only a fragment can be changed.
        if (!base_ || (base_->has_opaque_path() && ch != '#')) return std::nullopt;
        if (base_->has_opaque_path() && ch == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          start_fragment(state);
        } else if (base_->scheme_ != "file") {
          reconsume(state, State::Relative);
        } else {
          reconsume(state, State::File);
        }
        break;
      case State::SpecialRelativeOrAuthority: authority_after_two_slashes(state, ch, State::Relative); break;
      case State::PathOrAuthority:
        if (ch == '/') {
          state = State::Authority;
        } else {
          reconsume(state, State::Path);
        }
        break;
      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (ch == '/') {
          state = State::RelativeSlash;
        } else if (special() && ch == '\\') {
          state = State::RelativeSlash;
        } else {
          inherit_authority();
          if (continue_from_base_path(state, ch)) {
            // Drops the base's last segment before the new one: "c" against "/a/b" gives "/a/c".
            shorten_path();
            reconsume(state, State::Path);
          }
        }
        break;
      case State::RelativeSlash:
        if (special() && (ch == '/' || ch == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (ch == '/') {
          // Two slashes keep the base's scheme but replace its authority; a single slash below
          // keeps the authority and starts a new path from the root.
          state = State::Authority;
        } else {
          inherit_authority();
          reconsume(state, State::Path);
        }
        break;
      case State::SpecialAuthoritySlashes:
        authority_after_two_slashes(state, ch, State::SpecialAuthorityIgnoreSlashes);
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (ch != '/' && ch != '\\') {
          reconsume(state, State::Authority);
        }
        break;
      case State::Authority:
        if (ch == '@') {
          // An earlier "@" turned out to be part of the credentials, so it is put back in escaped
          // form: "a@b@h" gives the username "a%40b" and the host "h".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            // Only the first ":" separates name and password; later ones are encoded into the
            // password. The flag outlives this loop because a further "@" may add more text.
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password_ : url_.username_, b, EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return std::nullopt;
          p_ -= buffer_.size() + 1;
          buffer_.clear();
          state = State::Host;
        } else {
          buffer_.push_back(static_cast<char>(ch));
        }
        break;
      case State::Host:
        if (ch == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::nullopt;
          // The flag is true for non-special schemes, whose hosts follow other rules than the
          // domain and IPv4 forms of special ones.
          auto host = detail::parse_host_text(buffer_, !special());
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::Port;
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          // Leaves the delimiter for PathStart, which decides by it whether a path, query or
          // fragment begins.
          --p_;
          if (special() && buffer_.empty()) return std::nullopt;
          auto host = detail::parse_host_text(buffer_, !special());
          if (!host) return std::nullopt;
          url_.host_ = std::move(*host);
          buffer_.clear();
          state = State::PathStart;
        } else {
          if (ch == '[') inside_brackets_ = true;
          if (ch == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(ch));
        }
        break;
      case State::Port:
        if (ch != kEof && is_digit(static_cast<char>(ch))) {
          buffer_.push_back(static_cast<char>(ch));
        } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          if (!buffer_.empty()) {
            std::uint64_t value = 0;
            for (char d : buffer_) {
              value = value * 10 + static_cast<std::uint64_t>(d - '0');
              // Tested after each digit, so value cannot overflow however long the text is.
              // Leading zeros are fine: "0080" is 80, while "65536" fails.
              if (value > kMaxPort) return std::nullopt;
            }
            const auto dflt = default_port(url_.scheme_);
            if (dflt && *dflt == value) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(value);
            }
            buffer_.clear();
          }
          reconsume(state, State::PathStart);
        } else {
          return std::nullopt;
        }
        break;
      case State::File:
        url_.scheme_ = "file";
        url_.host_ = Host{};
        if (ch == '/' || ch == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          if (continue_from_base_path(state, ch)) {
            // A drive letter replaces the base path as a whole, and the cleared path lets the Path
            // state normalise "C|" to "C:".
            if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p_))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            reconsume(state, State::Path);
          }
        } else {
          reconsume(state, State::Path);
        }
        break;
      case State::FileSlash:
        if (ch == '/' || ch == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p_)) && !base_->path_.empty() &&
                is_windows_drive_letter(base_->path_[0], true)) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          reconsume(state, State::Path);
        }
        break;
      case State::FileHost:
        if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            state = State::Path;
          } else if (buffer_.empty()) {
            url_.host_ = Host{};
            state = State::PathStart;
          } else {
            auto host = detail::parse_host_text(buffer_, false);
            if (!host) return std::nullopt;
            if (host->kind == HostKind::Domain && host->name == "localhost") host = Host{};
            url_.host_ = std::move(*host);
            buffer_.clear();
            state = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(ch));
        }
        break;
      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (ch != '/' && ch != '\\') --p_;
        } else if (ch == '?') {
          start_query(state);
        } else if (ch == '#') {
          start_fragment(state);
        } else if (ch != kEof) {
          state = State::Path;
          if (ch != '/') --p_;
        }
        break;
      case State::Path:
        // The buffer is a complete segment at each of these bytes. It is already encoded, but dots
        // and "%2e" pass the encoding unchanged, so the dot tests still work.
        if (ch == kEof || ch == '/' || (special() && ch == '\\') || ch == '?' || ch == '#') {
          const bool slash = ch == '/' || (special() && ch == '\\');
          if (is_double_dot(buffer_)) {
            shorten_path();
            // A trailing ".." names a directory, so an empty segment keeps the final slash:
            // "/a/b/.." gives "/a/".
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            // Only the first segment of a file path can be a drive.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path_.push_back(buffer_);
          }
          buffer_.clear();
          if (ch == '?') {
            start_query(state);
          } else if (ch == '#') {
            start_fragment(state);
          }
        } else {
          append_encoded(buffer_, static_cast<char>(ch), EncodeSet::Path);
        }
        break;
      case State::OpaquePath:
        if (ch == '?') {
          start_query(state);
        } else if (ch == '#') {
          start_fragment(state);
        } else if (ch != kEof) {
          // C0 is the smallest set, so a space inside an opaque path stays as it is.
          append_encoded(*url_.opaque_path_, static_cast<char>(ch), EncodeSet::C0);
        }
        break;
      case State::Query:
        if (ch == '#' || ch == kEof) {
          // Special schemes also encode the single quote in a query.
          const auto set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          for (char b : buffer_) append_encoded(*url_.query_, b, set);
          buffer_.clear();
          if (ch == '#') {
            start_fragment(state);
          }
        } else {
          buffer_.push_back(static_cast<char>(ch));
        }
        break;
      case State::Fragment:
        if (ch != kEof) append_encoded(*url_.fragment_, static_cast<char>(ch), EncodeSet::Fragment);
        break;
    }
    // Done once the end was processed without stepping back.
    if (p_ != static_cast<std::size_t>(-1) && p_ >= in_.size()) break;
  }
  return url_;
}

bool is_loopback(const Host& host) {
  switch (host.kind) {
    case HostKind::Ipv4: return (host.ipv4 >> 24) == 127;
    case HostKind::Ipv6: return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case HostKind::Domain: return host.name == "localhost";
    default: return false;
  }
}

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::Ipv4: return detail::serialize_ipv4(ipv4);
    case HostKind::Ipv6: return "[" + detail::serialize_ipv6(ipv6) + "]";
    default: return name;
  }
}

// Also decides which schemes have an origin, since origin() answers "null" where this returns
// nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

bool Url::is_special() const { return special_scheme(scheme_); }

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& seg : path_) {
    // The slash goes before each segment, so an empty last segment shows as a trailing slash and
    // an empty list as "".
    out.push_back('/');
    out += seg;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_->serialize();
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  // The stored port is never the default one when it comes from the parser, so equal origins give
  // equal text.
  if (!host_ || scheme_ == "file" || !default_port(scheme_)) return "null";
  std::string out = scheme_ + "://" + host_->serialize();
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

Url Url::without_fragment() const {
  Url copy = *this;
  copy.fragment_.reset();
  return copy;
}

Url Url::without_query() const {
  Url copy = *this;
  copy.query_.reset();
  return copy;
}

// The result is a value that holds copies of what it took from the base, so the base is needed
// only during the call.
std::optional<Url> parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere are dropped.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char ch : input) {
    if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
  }
  return Parser(std::move(cleaned), base).run();
}

// False selects the same host rules that run() uses for special schemes.
std::optional<Host> parse_host(std::string_view input) { return detail::parse_host_text(input, false); }

bool same_url(std::string_view a, std::string_view b) {
  const auto ua = parse(a);
  const auto ub = parse(b);
  // Text that does not parse equals nothing, not even itself.
  return ua && ub && ua->href() == ub->href();
}

std::optional<std::string> file_url_from_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string out = "file://";
  for (char c : path) {
    // A "%" of the name must survive as itself, "#" and "?" must not start a fragment or query.
    if (c == '%' || c == '#' || c == '?' || c == '\\') {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      append_encoded(out, c, EncodeSet::Path);
    }
  }
  return out;
}

}  // namespace vlm::url
