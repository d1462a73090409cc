// The program's one URL parser, following the WHATWG URL standard (the rules browsers and Node
// use), with libidn2 for international domain names. Every check of an address (settings, mod
// sources, downloads, redirects, MCP endpoints) parses through here. Pure; touches nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::url {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
  HostKind kind = HostKind::Empty;
  // Domain: the ASCII, lower-cased name; Opaque: the percent-encoded text; Empty: "".
  std::string name;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // As the URL writes it: dotted IPv4, bracketed IPv6, or the name.
  std::string serialize() const;
  bool operator==(const Host&) const = default;
};

// This machine's own addresses: 127.0.0.0/8, ::1 and the name "localhost".
bool is_loopback(const Host& host);

class Url {
 public:
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<Host>& host() const { return host_; }
  // The serialised host ("" without a host); IPv6 keeps its brackets.
  std::string hostname() const;
  // The explicit port; absent when none was written or it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default (80 for http and ws, 443 for https and wss,
  // 21 for ftp), else none.
  std::optional<std::uint16_t> port_or_default() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // "/a/b" for a hierarchical path; the opaque text otherwise.
  std::string pathname() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // The whole URL in its serialised form ("href").
  std::string href() const;
  // "scheme://host[:port]" for http(s), ws(s) and ftp; "null" otherwise.
  std::string origin() const;

  // The same URL without its fragment or its query (used where a page is stored bare).
  Url without_fragment() const;
  Url without_query() const;

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` as an absolute URL, or relative to `base` when one is given. Nothing when the
// standard's parser fails.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The scheme's default port ("http" 80 ...), if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses a bare host text as the URL standard does for special schemes (IPv4 forms, bracketed
// IPv6, IDNA). Nothing when the text is no valid host.
std::optional<Host> parse_host(std::string_view input);

// Two texts name the same URL when both parse and their serialised forms are equal.
bool same_url(std::string_view a, std::string_view b);

}  // namespace vlm::url
