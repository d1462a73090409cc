/*
 * Assembles an address in two strings, one for scheme, host and path and one for the query, and
 * joins them on demand. Because they stay apart, path and query calls may come in any order
 * without mixing. Outside text goes through the two escaping routes, which differ in how they
 * write a space.
 */
#include "web/sources/source_url.hpp"

namespace vlm::sources {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // The unsigned type keeps both indexes within 0 to 15: '/' is 0x2F and becomes %2F.
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

SourceUrl::SourceUrl(std::string_view host) : base_("https://" + std::string(host)) {}

SourceUrl& SourceUrl::fixed(std::string_view path) {
  base_.append(path);
  return *this;
}

SourceUrl& SourceUrl::segment(std::string_view text) {
  // A slash is added only when missing, so "/c" and "/c/" followed by "valheim" both give
  // "/c/valheim".
  if (!base_.ends_with('/')) base_.push_back('/');
  for (unsigned char c : text) {
    if (unreserved(c)) {
      base_.push_back(static_cast<char>(c));
    } else {
      // A space becomes %20 here, because "+" stands for a space only in the query.
      append_escaped(base_, c);
    }
  }
  return *this;
}

SourceUrl& SourceUrl::query(std::string_view name, std::string_view value) {
  query_.push_back(query_.empty() ? '?' : '&');
  query_.append(form_encode(name)).push_back('=');
  query_.append(form_encode(value));
  return *this;
}

std::string SourceUrl::text() const { return base_ + query_; }

}  // namespace vlm::sources
