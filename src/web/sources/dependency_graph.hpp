// The Modrinth dependency graph: from one exact root version and the selected Minecraft version
// and loader, the required dependencies are followed breadth first, every declaration met is an
// edge with its outcome, and the result says whether the picture is complete. The walk is bounded
// by a memory budget (a thirty-second of the available memory), 512 nodes and 1,024 requests;
// a dependency past any bound is not fetched, its edge is limit_reached and the graph truncated.
// Also the version fetch it rests on and the dependency-list rule other readers share.
// Touches the network; one request at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "records/dependency.hpp"
#include "web/sources/source_client.hpp"

namespace vlm::sources {

class SourceProvider;

inline constexpr std::size_t kMaxGraphNodes = 512;
inline constexpr std::size_t kMaxGraphRequests = 1024;
inline constexpr std::uint64_t kFallbackGraphBudget = 33554432;
inline constexpr std::size_t kMaxDependencyEntries = 128;

// The bounds of one walk besides its memory budget.
struct GraphLimits {
  std::size_t nodes = kMaxGraphNodes;
  std::size_t requests = kMaxGraphRequests;
};

inline constexpr std::string_view kRootMismatchText = "根版本与项目 ID 或所选 Minecraft 版本和加载器不符";
inline constexpr std::string_view kGraphClientText = "无法创建依赖图来源客户端";
inline constexpr std::string_view kVersionIdMismatchText = "Modrinth 返回的版本 ID 与查询不符";
inline constexpr std::string_view kCompatibilityText = "Modrinth 版本的兼容声明无效";

// How a graph is resolved, as the application state holds it: the command, the agent's tool and
// the install-dependency review call through this, and tests may put their own in its place.
using ModrinthGraphResolver =
    std::function<Result<records::DependencyGraph>(const records::DependencyGraphRequest&, std::stop_token)>;

// The real one: a registry without keys, the request's checks, then the walk.
ModrinthGraphResolver modrinth_graph_resolver();

struct VersionRecord {
  std::string project_id;
  std::string version_id;
  std::optional<std::vector<records::ModDependency>> dependencies;
  bool compatible = false;
};

// At most 128 entries; each names a project, a version or a file; ids are Modrinth ids; a file
// name is a plain, non-blank name of at most 255 bytes without control characters.
bool validate_dependency_list(const std::vector<records::ModDependency>& list);
// The "dependencies" member as declarations: none when missing, null, not an array, or when an
// entry cannot be read; checked in runs of `run` entries.
std::optional<std::vector<records::ModDependency>> read_dependency_declarations(const nlohmann::json& version,
                                                                                std::size_t run);
std::uint64_t estimate_version_size(const VersionRecord& record);
// One thirty-second of the smallest available-memory figure; 32 MiB when they cannot be read.
std::uint64_t graph_memory_budget();
// The graph client: the source client's user agent and proxies, a 15 s connect time-out, no
// overall time-out (the source client applies its own), 30 s for each read, restarted whenever
// bytes arrive.
Result<SourceHttpClient> build_graph_client();
#ifdef VLM_TEST_BUILD
// Test builds only: the graph client's read time-out in place of the 30 s; none restores it.
void set_graph_read_timeout_for_tests(std::optional<std::chrono::milliseconds> limit);
#endif
Result<bool> read_version_compatibility(const nlohmann::json& version, const records::DependencyGraphRequest& request);
Result<VersionRecord> fetch_version_record(const SourceProvider& provider, const SourceHttpClient& client,
                                           const records::DependencyGraphRequest& request, const std::string& version_id,
                                           std::stop_token stop);
Result<records::DependencyGraph> resolve_modrinth_graph(const SourceProvider& provider,
                                                        const records::DependencyGraphRequest& request, std::stop_token stop,
                                                        std::uint64_t budget, GraphLimits limits = {});

}  // namespace vlm::sources
