// The one way the program asks the public web: `search_web` takes a query that passed the public
// query rules, a wanted count and a cancellation, and answers with an availability status, the
// notice shown to the user and the hits in result order. The runner behind it is registered at
// start-up (`browser_search_runner`: one page of the browser search script); without one every
// search reports that the built-in browser search cannot start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/web_search.hpp"

namespace vlm::web_search {

class McpRuntime;

inline constexpr std::string_view kMoreResultsText = "Bing 网页摘要仅供参考。可使用 next_cursor 继续读取。";
inline constexpr std::string_view kExhaustedText =
    "当前 Bing 结果页没有可继续读取的链接。网页摘要仅供参考，请核实来源和下载地址。";
inline constexpr std::string_view kInvalidPaginationText =
    "Bing 的续页链接无效或指回已请求的位置，不能确认是否还有更多结果。";
inline constexpr std::string_view kQueryRejectedText =
    "Bing 拒绝了搜索请求（可能是编码后的搜索网址过长）；未自动缩短搜索词。";
inline constexpr std::string_view kUnavailableText =
    "未能读取 Bing 搜索结果。请检查网络后重试。若 Bing 要求验证码或更改了结果页面，请稍后再试。";
inline constexpr std::string_view kNeedsConfigurationText = "无法启动内置 Playwright 搜索；请检查应用组件和已安装的浏览器。";
inline constexpr std::string_view kPageTimeoutText = "本次 Bing 续页超时；如有 next_cursor，可重试尚未读取的位置。";

struct WebSearchOutcome {
  records::AvailabilityStatus status = records::AvailabilityStatus::Available;
  std::string message;
  std::vector<records::WebSearchHit> hits;
};

// A runner of searches: Cancelled when the token is raised; every other failure is an outcome.
using SearchWebRunner =
    std::function<Result<WebSearchOutcome>(std::string_view query, std::uint64_t count, std::stop_token cancel)>;

// The registered runner as managed state.
struct WebSearchService {
  std::shared_ptr<SearchWebRunner> runner;
};

// Checks the query, then runs the service's runner (or reports that no browser search can start).
Result<WebSearchOutcome> search_web(const WebSearchService* service, std::string_view query, std::uint64_t count,
                                    std::stop_token cancel);

// The runner of fresh searches over the script runtime: one page of the browser search with a
// new pager, which is dropped afterwards.
SearchWebRunner browser_search_runner(std::shared_ptr<const McpRuntime> runtime);

}  // namespace vlm::web_search
