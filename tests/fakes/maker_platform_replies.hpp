// What the maker platform fake and the model answer in the plug-in publication tests: the listing
// the model writes for the demo package, the platform's plug-in records and pages, and its
// refusals.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vlm::testing {

inline const std::string kDemoListingTitle = "Demo Game 适配包";

// The listing the model writes, as the text of its reply.
inline std::string listing_reply() {
  return nlohmann::json{{"title", kDemoListingTitle},
                        {"summary", "为 Demo Game 提供 pak 模组的安装规则"},
                        {"description", "## 介绍\n\n支持 `pak` 模组。"},
                        {"tags", {"pak", "模组"}}}
      .dump();
}

// One of the account's plug-ins as the platform lists it.
inline nlohmann::json plugin(std::int64_t id, std::int64_t release, const std::string& version, const nlohmann::json& tags,
                             const std::string& name = kDemoListingTitle, const std::string& slug = "demo-game") {
  return nlohmann::json{{"id", id},     {"releaseId", release}, {"slug", slug}, {"version", version},
                        {"tags", tags}, {"hidden", false},      {"name", name}, {"reason", ""}};
}

inline nlohmann::json page(const nlohmann::json& items) { return nlohmann::json{{"items", items}}; }

// A tool result the platform answers with isError and one text.
inline std::string refusal_result(const std::string& text) {
  return nlohmann::json{{"result", {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}}}}.dump();
}

}  // namespace vlm::testing
