#include "storage/settings/model_base_url.hpp"

#include "core/url/url.hpp"

namespace vlm::settings {

Status validate_model_base_url(std::string_view text) {
  const auto u = url::parse(text);
  if (!u) return fail(AppError::invalid(std::string(kInvalidModelBaseUrlText)));
  const bool acceptable = (u->scheme() == "http" || u->scheme() == "https") && u->host() && !u->hostname().empty() &&
                          !u->has_credentials() && !u->query() && !u->fragment();
  if (!acceptable) return fail(AppError::invalid(std::string(kModelBaseUrlRefusedText)));
  return {};
}

}  // namespace vlm::settings
