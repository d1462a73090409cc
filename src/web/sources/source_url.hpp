// Builds the address of a source request: the HTTPS scheme, a fixed host, path segments that are
// percent-encoded one by one and query parameters form-encoded in the order given, so that no
// text taken from a request or a reply can change which path or parameter is asked. Pure.
#pragma once

#include <string>
#include <string_view>

namespace vlm::sources {

class SourceUrl {
 public:
  explicit SourceUrl(std::string_view host);
  // A fixed path part written as it stands ("/v2/search"); never outside text.
  SourceUrl& fixed(std::string_view path);
  // One path segment, "/" and every reserved byte escaped.
  SourceUrl& segment(std::string_view text);
  // "name=value", joined with "&" in call order.
  SourceUrl& query(std::string_view name, std::string_view value);
  std::string text() const;

 private:
  std::string base_;
  std::string query_;
};

// The form encoding of a query value: unreserved bytes kept, space as "+", the rest as %XX.
std::string form_encode(std::string_view text);

}  // namespace vlm::sources
