// The argument records of the source tools as the tools read them: the version list and graph
// requests pass the JSON reader's own message on (Json), the retry and download arguments answer
// with one fixed text naming what they accept (Invalid). Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "records/dependency.hpp"
#include "records/download.hpp"
#include "records/source.hpp"

namespace vlm::agent {

inline constexpr std::string_view kRetryArgsText = "只接受原下载回执 artifactId 和对应游戏 gameId 或 gameName";
inline constexpr std::string_view kDownloadArgsText = "下载参数无效；只接受该工具所列字段及公开项目页";
inline constexpr std::string_view kMcpDownloadArgsText = "下载只接受 resolution_id 和可选的一个 gameId 或 gameName";

Result<records::VersionListRequest> read_version_list_request(const nlohmann::json& arguments);
Result<records::DependencyGraphRequest> read_dependency_graph_request(const nlohmann::json& arguments);
// An object, or an array of exactly its three values (artifactId, gameId, gameName).
Result<records::RetryArgs> read_retry_args(const nlohmann::json& arguments);
// The desktop form of download_mod's arguments: "resolution_id" and the four classification keys,
// nothing else, the classification passing the download target checks. An object only.
Result<records::ResolutionDownloadArgs> parse_agent_download_args(const nlohmann::json& arguments);

// The form of download_mod's arguments an MCP host may send: only "resolution_id" in its canonical
// form (Invalid "下载只接受 resolve_mod 返回的 resolution_id" otherwise) and at most one of "gameId"
// and "gameName", which must pass the download target check (Invalid "登记游戏 ID 或游戏名称格式无效");
// any other shape is Invalid "下载只接受 resolution_id 和可选的一个 gameId 或 gameName". Neither
// the resolution nor the game is looked up.
struct McpDownloadArgs {
  std::string resolution_id;
  std::optional<std::string> game_id;
  std::optional<std::string> game_name;
};
Result<McpDownloadArgs> check_download_mod_arguments(const nlohmann::json& arguments);

// The text the turn loop stores for a retry call: the arguments rewritten with "artifactId" first,
// or "{}" when they do not read, name no canonical receipt id or fail the game check.
std::string normalize_retry_arguments(std::string_view raw);

}  // namespace vlm::agent
