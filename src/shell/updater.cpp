#include "shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/platform/child_process.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/url/url.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/unicode_text.hpp"
#include "web/http/client.hpp"

namespace vlm::shell::updater {
namespace {

constexpr int kMaxRedirects = 5;
constexpr std::chrono::seconds kConnectTimeout{15};
constexpr std::string_view kPackageFileName = "velmora-update.deb";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (util::is_ascii_alnum(ch) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Status require_https(std::string_view address) {
  const auto url = url::parse(address);
  if (!url || url->scheme() != "https")
    return fail(AppError::denied("update address is not HTTPS: " + std::string(address)));
  return {};
}

std::string transfer_text(const http::TransferError& error) {
  if (error.refusal) return error.refusal->display();
  return error.detail.empty() ? std::string("transfer failed") : error.detail;
}

struct Fetched {
  long status = 0;
  std::string body;
};

// GET over HTTPS only, following at most a few redirects that stay on HTTPS.
Result<Fetched> fetch(std::string address, std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int hop = 0;; ++hop) {
    if (auto ok = require_https(address); !ok) return fail(std::move(ok.error()));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(AppError::net("update request timed out"));
    http::ClientOptions options;
    options.user_agent = http::kUserAgent;
    options.connect_timeout = kConnectTimeout;
    options.total_timeout = left;
    options.proxy = http::ProxyMode::Environment;
    http::Request request;
    request.url = address;
    Fetched fetched;
    std::optional<std::string> location;
    auto head = http::perform(options, request,
                              http::ResponseHandler{[&](const http::ResponseHead& head) -> Status {
                                                      fetched.status = head.status;
                                                      if (auto at = head.headers.first("Location"))
                                                        location = std::string(*at);
                                                      return {};
                                                    },
                                                    [&](std::string_view chunk) -> Status {
                                                      fetched.body.append(chunk);
                                                      return {};
                                                    }},
                              stop);
    if (!head) return fail(AppError::net("update request failed: " + transfer_text(head.error())));
    const bool redirect = fetched.status == 301 || fetched.status == 302 || fetched.status == 303 || fetched.status == 307 ||
                          fetched.status == 308;
    if (!redirect) return fetched;
    if (!location || hop + 1 >= kMaxRedirects) return fail(AppError::net("update request redirected too often"));
    const auto base = url::parse(address);
    const auto next = base ? url::parse(*location, &*base) : std::nullopt;
    if (!next) return fail(AppError::net("update request redirected to an invalid address"));
    address = next->href();
  }
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::filesystem::path temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

}  // namespace

std::optional<UpdaterSettings> read_updater_settings(std::string_view plugins_json) {
  const auto plugins = nlohmann::json::parse(plugins_json, nullptr, false);
  if (!plugins.is_object()) return std::nullopt;
  const auto section = plugins.find("updater");
  if (section == plugins.end() || !section->is_object()) return std::nullopt;
  const auto pubkey = string_member(*section, "pubkey");
  if (!pubkey || util::trim_white_space(*pubkey).empty()) return std::nullopt;
  const auto endpoints = section->find("endpoints");
  if (endpoints == section->end() || !endpoints->is_array() || endpoints->empty()) return std::nullopt;
  UpdaterSettings settings{*pubkey, {}};
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return std::nullopt;
    settings.endpoints.push_back(endpoint.get<std::string>());
  }
  return settings;
}

Result<Registration> register_component(UpdaterSettings settings, std::string platform_key, std::string bundle_type,
                                        std::string arch, std::string running_version, VersionComparator newer) {
  auto key = util::read_minisign_public_key(settings.pubkey);
  if (!key) return fail(std::move(key.error()));
  return Registration{std::move(settings),     *key,
                      std::move(platform_key), std::move(bundle_type),
                      std::move(arch),         std::move(running_version),
                      std::move(newer)};
}

std::string fill_endpoint(const Registration& registration, std::string_view endpoint) {
  std::string address(endpoint);
  const std::pair<std::string_view, const std::string*> placeholders[] = {
      {"current_version", &registration.running_version},
      {"target", &registration.platform_key},
      {"arch", &registration.arch},
      {"bundle_type", &registration.bundle_type},
  };
  for (const auto& [name, value] : placeholders) {
    const std::string plain = "{{" + std::string(name) + "}}";
    replace_all(address, plain, *value);
    replace_all(address, "%7B%7B" + std::string(name) + "%7D%7D", percent_encode(*value));
    replace_all(address, "%7b%7b" + std::string(name) + "%7d%7d", percent_encode(*value));
  }
  return address;
}

Result<UpdateDescriptor> read_manifest(std::string_view body, std::string_view platform_key) {
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (!manifest.is_object()) return fail(AppError::json("update manifest is not a JSON object"));
  auto version = string_member(manifest, "version");
  if (!version) return fail(AppError::json("update manifest has no version"));
  const auto digits = version->find_first_not_of('v');
  UpdateDescriptor update;
  update.version = digits == std::string::npos ? std::string() : version->substr(digits);
  update.notes = string_member(manifest, "notes").value_or("");
  update.pub_date = string_member(manifest, "pub_date").value_or("");
  update.platform_key = std::string(platform_key);
  const nlohmann::json* source = &manifest;
  if (const auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
    const auto entry = platforms->find(platform_key);
    if (entry == platforms->end() || !entry->is_object()) {
      return fail(AppError::not_found("update manifest has no release for " + std::string(platform_key)));
    }
    source = &*entry;
  }
  auto url = string_member(*source, "url");
  auto signature = string_member(*source, "signature");
  if (!url || !signature) return fail(AppError::json("update manifest has no url or signature"));
  update.url = std::move(*url);
  update.signature = std::move(*signature);
  return update;
}

Result<std::optional<UpdateDescriptor>> check(const Registration& registration, std::chrono::milliseconds timeout,
                                              std::stop_token stop) {
  std::optional<AppError> last_error;
  for (const auto& endpoint : registration.settings.endpoints) {
    auto fetched = fetch(fill_endpoint(registration, endpoint), timeout, stop);
    if (!fetched) {
      last_error = std::move(fetched.error());
      continue;
    }
    if (fetched->status == 204) return std::optional<UpdateDescriptor>();
    if (fetched->status < 200 || fetched->status > 299) {
      last_error = AppError::net("update manifest answered HTTP " + std::to_string(fetched->status));
      continue;
    }
    auto update = read_manifest(fetched->body, registration.platform_key);
    if (!update) {
      last_error = std::move(update.error());
      continue;
    }
    update->timeout = timeout;
    if (!registration.newer(registration.running_version, update->version)) return std::optional<UpdateDescriptor>();
    return std::optional<UpdateDescriptor>(std::move(*update));
  }
  return fail(last_error.value_or(AppError::other("no update endpoint configured")));
}

Result<std::string> download(const Registration& registration, const UpdateDescriptor& update, std::stop_token stop) {
  auto fetched = fetch(update.url, update.timeout, stop);
  if (!fetched) return fail(std::move(fetched.error()));
  if (fetched->status < 200 || fetched->status > 299) {
    return fail(AppError::net("update package answered HTTP " + std::to_string(fetched->status)));
  }
  if (auto verified = util::verify_minisign(registration.key, update.signature, fetched->body); !verified) {
    return fail(std::move(verified.error()));
  }
  return std::move(fetched->body);
}

Status install(const Registration& registration, const UpdateDescriptor& update, std::string_view bytes,
               const InstallerCommand& installer) {
  if (auto verified = util::verify_minisign(registration.key, update.signature, bytes); !verified) {
    return fail(std::move(verified.error()));
  }
  if (installer.argv.empty()) return fail(AppError::unsupported("no installer command configured"));
  // A fresh folder only we can enter, and a file only we can read: nobody can swap the package
  // between our check and the installer's read.
  std::string folder_template = (temporary_folder() / "velmora-update-XXXXXX").string();
  if (::mkdtemp(folder_template.data()) == nullptr) return fail(AppError::io_from_errno(errno, "create update folder"));
  const std::filesystem::path folder = folder_template;
  const std::filesystem::path package = folder / kPackageFileName;
  platform::UniqueFd fd(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(AppError::io_from_errno(errno, "create update package"));
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "write update package"));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(AppError::io_from_errno(errno, "write update package"));
  fd.reset();
  std::vector<std::string> args(installer.argv.begin() + 1, installer.argv.end());
  args.push_back(package.string());
  auto started = platform::spawn_detached(installer.argv.front(), folder.string(), platform::current_environment(), args);
  if (!started) return fail(std::move(started.error()));
  return {};
}

}  // namespace vlm::shell::updater
