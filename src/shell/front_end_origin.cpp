/*
 * Takes one origin from the configuration, both to build page addresses and to recognise them.
 */
#include "shell/front_end_origin.hpp"

namespace vlm::shell {

std::string front_end_origin(const AppConfig& config) {
  if (config.use_dev_server && config.dev_url) {
    // Trailing slashes go, or is_own_page would find no slash after the origin and refuse its
    // pages.
    std::string origin = *config.dev_url;
    while (origin.ends_with('/')) origin.pop_back();
    return origin;
  }
  return std::string(kEmbeddedOrigin);
}

std::string front_end_url(const AppConfig& config, std::string_view path) {
  std::string url = front_end_origin(config);
  if (!path.starts_with('/')) url.push_back('/');
  url.append(path);
  return url;
}

bool is_own_page(const AppConfig& config, std::string_view url) {
  const std::string origin = front_end_origin(config);
  // A bare prefix is not enough: localhost/a matches, localhost2/a does not.
  return url == origin || (url.starts_with(origin) && url.substr(origin.size()).starts_with('/'));
}

}  // namespace vlm::shell
