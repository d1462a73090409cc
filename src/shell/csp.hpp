// Content security policies as ordered directive lists, and their rendering into the
// "Content-Security-Policy" header with the nonces and hashes of one served page. Pure.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vlm::shell {

struct CspDirective {
  std::string name;     // "script-src"
  std::string sources;  // "'self' 'unsafe-inline'"
};

using ContentSecurityPolicy = std::vector<CspDirective>;

// Sources added to one directive when a page is served.
struct CspAdditions {
  std::string directive;
  std::vector<std::string> sources;
};

// The header value: directives joined by "; ", each followed by the additions for it.
std::string render_csp(const ContentSecurityPolicy& policy, const std::vector<CspAdditions>& additions);

}  // namespace vlm::shell
