// Runs the browser search script for one position of one query: one request line in on its
// standard input, one answer document out on its standard output. The script runs in a process
// group of its own; whatever else ends the run early, the script gets a short grace to finish and
// then its whole group is killed, so no process of it outlives the call. The run watches the
// program's end too, and a run it ends kills the group at once. Blocking; holds no lock.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "records/web_search.hpp"
#include "web/search/script_runtime.hpp"

namespace vlm::web_search {

// The script always reads this many rows; the page keeps what it needs.
inline constexpr std::uint64_t kScriptRequestCount = 24;
inline constexpr std::size_t kMaxScriptTransferBytes = 262144;
inline constexpr std::chrono::seconds kScriptRunLimit{45};
inline constexpr std::chrono::seconds kScriptKillGrace{3};
inline constexpr std::string_view kSearchTimedOutText = "Bing 搜索超时";
inline constexpr std::string_view kScriptFailedText = "搜索进程返回异常";

// The compact request line with its final line feed, or Invalid when it is larger than the
// script reads.
Result<std::string> search_script_request_line(std::string_view query, const records::BingPosition& position);

// One run. Cancelled when `cancel` is raised or `stop_at` passes before the answer is read;
// Other "Bing 搜索超时" after the run limit; Other "搜索进程返回异常" for oversized output or a
// non-zero exit; Json for an unreadable answer; Io when the script cannot start or its pipes fail;
// the runtime's own error when it is not there.
Result<records::BrowserResponse> run_bing_search_script(
    const McpRuntime& runtime, std::string_view query, const records::BingPosition& position, std::stop_token cancel,
    std::optional<std::chrono::steady_clock::time_point> stop_at = std::nullopt);

#ifdef VLM_TEST_BUILD
// Shortens the run limit so a test of a silent script does not wait for it.
void set_script_run_limit_for_tests(std::optional<std::chrono::milliseconds> limit);
#endif

}  // namespace vlm::web_search
