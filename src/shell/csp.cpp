/*
 * Renders the policy in its own order, appending additions to directives of the same name.
 */
#include "shell/csp.hpp"

namespace vlm::shell {

std::string render_csp(const ContentSecurityPolicy& policy, const std::vector<CspAdditions>& additions) {
  std::string out;
  for (const auto& directive : policy) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    if (!directive.sources.empty()) out += " " + directive.sources;
    for (const auto& add : additions) {
      // Additions for a directive the policy lacks are dropped; several entries for one directive
      // all apply.
      if (add.directive != directive.name) continue;
      for (const auto& source : add.sources) out += " " + source;
    }
  }
  return out;
}

}  // namespace vlm::shell
