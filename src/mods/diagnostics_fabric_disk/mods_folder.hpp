// The Fabric mods folder check of a diagnosis: the jars directly in the instance's "mods" folder,
// each with its manifest outcome, its owners among enabled installs and its relation to the
// loader's logged mod list. Pages of 64 jars; a scratch database keeps memory bounded. Reads the
// disk and manager.db; writes only its own scratch folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "mods/diagnostics/diagnostic_paths.hpp"
#include "mods/diagnostics/report.hpp"
#include "records/adapter.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::diagnostics {

inline constexpr std::size_t kFabricJarsPerPage = 64;
inline constexpr std::string_view kFabricScratchDbName = "fabric.sqlite";

struct ModsFolderContext {
  std::string game_id;
  std::filesystem::path game_root;
  DiagnosticRoots roots;
  records::Platform platform = records::Platform::Windows;
  const records::GameAdapter* adapter = nullptr;
  // The folder of one of the adapter's install roots.
  std::function<Result<std::filesystem::path>(std::string_view root_id)> install_root_dir;
};

// One jar's evidence, as written into the report.
struct JarLogRelation {
  std::string status = "unverified";
  std::optional<std::uint64_t> line;
  std::optional<std::string> version;

  bool operator==(const JarLogRelation&) const = default;
};
struct JarEvidence {
  std::string file;
  std::string metadata_status;
  std::optional<std::string> id;
  std::optional<std::string> version;
  std::string ownership;
  JarLogRelation log_relation;

  bool operator==(const JarEvidence&) const = default;
};

// Hands an intermediate page holding this section over (scope check and wait included).
using FabricDiskPageSink = std::function<Status(FabricDiskReport page)>;

// None when the game is no Fabric-capable Minecraft instance; otherwise the section (status
// missing or unavailable when the check could not run), or Cancelled.
Result<std::optional<FabricDiskReport>> check_fabric_mods_folder(const db::ManagerDb& db, const ModsFolderContext& context,
                                                                 const std::optional<FabricStartup>& startup,
                                                                 std::stop_token stop, const FabricDiskPageSink& emit);

// The relation of a jar's declared id and version to the logged mod list.
JarLogRelation relate_jar_to_log(const JarEvidence& evidence, const std::optional<FabricStartup>& startup);

}  // namespace vlm::diagnostics

template <>
struct vlm::json::Record<vlm::diagnostics::JarLogRelation> {
  static constexpr std::string_view name = "LogRelation";
  static constexpr auto fields = std::tuple{field("status", &vlm::diagnostics::JarLogRelation::status),
                                            field("line", &vlm::diagnostics::JarLogRelation::line),
                                            field("version", &vlm::diagnostics::JarLogRelation::version)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::JarEvidence> {
  static constexpr std::string_view name = "JarEvidence";
  static constexpr auto fields = std::tuple{field("file", &vlm::diagnostics::JarEvidence::file),
                                            field("metadataStatus", &vlm::diagnostics::JarEvidence::metadata_status),
                                            field("id", &vlm::diagnostics::JarEvidence::id),
                                            field("version", &vlm::diagnostics::JarEvidence::version),
                                            field("ownership", &vlm::diagnostics::JarEvidence::ownership),
                                            field("logRelation", &vlm::diagnostics::JarEvidence::log_relation)};
};
