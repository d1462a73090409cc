// The shell's signed self-update component: reads the release manifest from the configured
// endpoints, downloads the release package and checks its minisign signature against the
// configured public key, and starts the system's package installer with a verified package.
// HTTPS only, certificates and host names verified; touches the network, the temporary folder
// and starts a process.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/util/minisign.hpp"

namespace vlm::shell::updater {

inline constexpr std::chrono::seconds kCheckTimeout{20};
inline constexpr std::chrono::seconds kDownloadTimeout{900};

// The "updater" section of the plug-in settings.
struct UpdaterSettings {
  std::string pubkey;
  std::vector<std::string> endpoints;
};

// None when the section is missing, its "pubkey" is not a string with non-blank content or its
// "endpoints" is not a non-empty array of strings.
std::optional<UpdaterSettings> read_updater_settings(std::string_view plugins_json);

// Answers whether `release` is newer than `running`.
using VersionComparator = std::function<bool(std::string_view running, std::string_view release)>;

// The registered component: what every check, download and install of this run uses.
struct Registration {
  UpdaterSettings settings;
  util::MinisignPublicKey key;
  std::string platform_key;  // e.g. "linux-x86_64-deb"
  std::string bundle_type;   // the installer kind word, e.g. "deb"
  std::string arch;          // e.g. "x86_64"
  std::string running_version;
  VersionComparator newer;
};

// Fails (Invalid) when the public key cannot be read.
Result<Registration> register_component(UpdaterSettings settings, std::string platform_key, std::string bundle_type,
                                        std::string arch, std::string running_version, VersionComparator newer);

// A release the manifest offers for this platform.
struct UpdateDescriptor {
  std::string version;  // without leading "v"
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::string platform_key;
  std::chrono::milliseconds timeout{kCheckTimeout};
};

// The endpoint address with its placeholders filled in (plain and percent-encoded forms).
std::string fill_endpoint(const Registration& registration, std::string_view endpoint);

// Reads a manifest for `platform_key`: "platforms"[key] or the top-level "url" and "signature".
Result<UpdateDescriptor> read_manifest(std::string_view body, std::string_view platform_key);

// Asks the endpoints in order until one answers: none for 204 or a release that is not newer.
Result<std::optional<UpdateDescriptor>> check(const Registration& registration, std::chrono::milliseconds timeout,
                                              std::stop_token stop = {});

// Fetches the package (within the descriptor's time-out) and verifies its signature.
Result<std::string> download(const Registration& registration, const UpdateDescriptor& update, std::stop_token stop = {});

// How the installer of this build's kind is started: the program and its arguments; the package
// file's path is added as the last argument.
struct InstallerCommand {
  std::vector<std::string> argv;
};

// Verifies `bytes` again, writes them to a file readable by the owner only inside a fresh private
// folder under the temporary folder and starts the installer detached on it.
Status install(const Registration& registration, const UpdateDescriptor& update, std::string_view bytes,
               const InstallerCommand& installer);

}  // namespace vlm::shell::updater
