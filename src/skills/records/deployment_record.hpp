// The record of one standalone skill deployment, stored as record_json of skills_deployments: the
// action, the exact text it installs or removes (`Content`), the owned text it replaces or removes
// (`Previous`) and, for an uninstall, the trash entry it is bound to (`TrashBinding`). A type of
// its own beside the adapter package's deployment record. Every record here refuses keys it does
// not declare; `previous` is written as null when absent, `trash` left out. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"

namespace vlm::skills {

// A SKILL.md text and the SHA-256 of its bytes, 64 lower-case hexadecimal digits.
struct Content {
  std::string markdown;
  std::string sha256;

  bool operator==(const Content&) const = default;
};

struct Previous {
  std::string deployment_id;  // the committed install that owns the replaced or removed text
  Content content;

  bool operator==(const Previous&) const = default;
};

struct TrashBinding {
  std::string id;               // "trash_" and 32 lower-case hexadecimal digits
  std::string manifest_sha256;  // of the entry's manifest.json bytes at planning

  bool operator==(const TrashBinding&) const = default;
};

enum class DeploymentAction { Install, Uninstall };

inline constexpr std::uint32_t kSkillDeploymentVersion = 1;

struct DeploymentRecord {
  std::uint32_t schema_version = kSkillDeploymentVersion;
  std::string operation_id;
  DeploymentAction action = DeploymentAction::Install;
  Content content;
  std::optional<Previous> previous;
  std::optional<TrashBinding> trash;

  bool operator==(const DeploymentRecord&) const = default;
};

// The content of a SKILL.md text that parses under `name` (the parser's refusal otherwise).
Result<Content> prepare_skill_content(std::string_view markdown, std::string_view name);

// Reads a stored record_json text (only blanks may follow). Json error.
Result<DeploymentRecord> read_skill_deployment_record(std::string_view text);
std::string write_skill_deployment_record(const DeploymentRecord& record);

}  // namespace vlm::skills

template <>
struct vlm::json::Record<vlm::skills::Content> {
  using T = vlm::skills::Content;
  static constexpr std::string_view name = "Content";
  static constexpr auto fields = std::tuple{field("markdown", &T::markdown), field("sha256", &T::sha256)};
};

template <>
struct vlm::json::Record<vlm::skills::Previous> {
  using T = vlm::skills::Previous;
  static constexpr std::string_view name = "Previous";
  static constexpr auto fields = std::tuple{field("deploymentId", &T::deployment_id), field("content", &T::content)};
};

template <>
struct vlm::json::Record<vlm::skills::TrashBinding> {
  using T = vlm::skills::TrashBinding;
  static constexpr std::string_view name = "TrashBinding";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("manifestSha256", &T::manifest_sha256)};
};

template <>
struct vlm::json::Enum<vlm::skills::DeploymentAction> {
  static constexpr std::string_view names[] = {"install", "uninstall"};
};

template <>
struct vlm::json::Record<vlm::skills::DeploymentRecord> {
  using T = vlm::skills::DeploymentRecord;
  static constexpr std::string_view name = "DeploymentRecord";
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schema_version),
                                            field("operationId", &T::operation_id),
                                            field("action", &T::action),
                                            field("content", &T::content),
                                            field("previous", &T::previous),
                                            field("trash", &T::trash).omit_if_none()};
};
