// Records of deploying an adapter package into the plug-in folder: the package texts with their
// digests (`Content`, `PackageHashes`), the package an update replaced (`PreviousPackage`), and
// the stored record of one deployment (`DeploymentRecord`, the column package_json of
// plugin_deployments and plugin_removals). Every record here refuses keys it does not declare.
// The reader does not check the digests: consumers recompute them before using the texts. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "records/discovery.hpp"

namespace vlm::records {

// SHA-256 of the UTF-8 bytes of each text, 64 lower-case hexadecimal digits.
struct PackageHashes {
  std::string adapter_sha256;
  std::string skill_sha256;

  bool operator==(const PackageHashes&) const = default;
};

// One adapter package as text, byte for byte as deployed.
struct Content {
  std::string adapter_json;
  std::string skill_markdown;
  PackageHashes hashes;

  bool operator==(const Content&) const = default;
};

struct PreviousPackage {
  Content content;
  std::optional<std::string> deployment_id;  // the transaction that had installed it
  bool plugin_enabled = false;
  bool skill_enabled = false;

  bool operator==(const PreviousPackage&) const = default;
};

inline constexpr std::uint32_t kDeploymentRecordVersion = 1;

struct DeploymentRecord {
  std::uint32_t schema_version = kDeploymentRecordVersion;
  std::optional<CatalogGameRegistration> registration;  // left out when none
  Content content;
  std::optional<PreviousPackage> previous;  // null when none
  bool plugin_enabled = false;
  bool skill_enabled = false;

  bool operator==(const DeploymentRecord&) const = default;
};

// A release of the maker platform's catalog as it is handed over for install or update: the
// catalog plug-in id, the slug and version the catalog lists, and the downloaded texts with the
// digests of exactly those bytes.
struct CatalogReleasePackage {
  std::string plugin_id;
  std::string slug;
  std::string version;
  Content content;

  bool operator==(const CatalogReleasePackage&) const = default;
};

// The digests of a package's two texts.
PackageHashes package_hashes(std::string_view adapter_json, std::string_view skill_markdown);

// A package's two texts, taken over, with their digests: the form every reader of a package's
// adapter.json and SKILL.md builds.
Content package_content(std::string adapter_json, std::string skill_markdown);

// The reader's view of a stored deployment record: its layout version and the deployed package;
// every other key is skipped.
struct Deployment {
  std::uint32_t schema_version = 0;
  Content content;

  bool operator==(const Deployment&) const = default;
};

// Reads the view from a stored package_json text (only blanks may follow). Json error.
Result<Deployment> read_deployment(std::string_view text);

// Reads a stored package_json text (only blanks may follow). Json error.
Result<DeploymentRecord> read_deployment_record(std::string_view text);
std::string write_deployment_record(const DeploymentRecord& record);

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::PackageHashes> {
  using T = vlm::records::PackageHashes;
  static constexpr std::string_view name = "PackageHashes";
  static constexpr auto fields = std::tuple{field("adapterSha256", &T::adapter_sha256),
                                            field("skillSha256", &T::skill_sha256)};
};

template <>
struct vlm::json::Record<vlm::records::Content> {
  using T = vlm::records::Content;
  static constexpr std::string_view name = "Content";
  static constexpr auto fields = std::tuple{field("adapterJson", &T::adapter_json),
                                            field("skillMarkdown", &T::skill_markdown), field("hashes", &T::hashes)};
};

template <>
struct vlm::json::Record<vlm::records::PreviousPackage> {
  using T = vlm::records::PreviousPackage;
  static constexpr std::string_view name = "PreviousPackage";
  static constexpr auto fields = std::tuple{field("content", &T::content), field("deploymentId", &T::deployment_id),
                                            field("pluginEnabled", &T::plugin_enabled),
                                            field("skillEnabled", &T::skill_enabled)};
};

template <>
struct vlm::json::Record<vlm::records::DeploymentRecord> {
  using T = vlm::records::DeploymentRecord;
  static constexpr std::string_view name = "DeploymentRecord";
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schema_version),
                                            field("registration", &T::registration).omit_if_none(),
                                            field("content", &T::content),
                                            field("previous", &T::previous),
                                            field("pluginEnabled", &T::plugin_enabled),
                                            field("skillEnabled", &T::skill_enabled)};
};

template <>
struct vlm::json::Record<vlm::records::Deployment> {
  using T = vlm::records::Deployment;
  static constexpr std::string_view name = "Deployment";
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schema_version), field("content", &T::content)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
