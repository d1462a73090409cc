// The host tool extract_preview: an archive's catalogue (entry paths, sizes, kind) as the archive
// layer reads it, whole or one page at a time, without extracting anything. Reads the disk on
// the calling thread; the archive layer takes its own lock and budgets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/tools/agent_tool.hpp"

namespace vlm::agent {

inline constexpr std::uint64_t kDefaultArchivePageEntries = 50;
inline constexpr std::uint64_t kMaxArchivePageEntries = 200;

struct ArchivePreviewRequest {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

// The arguments as an object (unknown keys ignored, null absent) or an array of exactly path,
// offset and limit. Invalid "归档预览参数无效: <reader's text>"; Invalid "归档预览 limit 必须在 1 到
// 200 之间" for a limit out of range, given or not.
Result<ArchivePreviewRequest> read_archive_preview_request(const nlohmann::json& arguments);

std::shared_ptr<const AgentTool> make_extract_preview_tool();

}  // namespace vlm::agent
