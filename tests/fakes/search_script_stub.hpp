// A script runtime for tests: the stand-in search script (fixtures/web_search/scripted-search.cjs)
// installed as bin/bing-search.cjs with the package files the runtime check asks for, its answers
// per position written to script.json, and the request lines it was sent read back from its log.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"

namespace vlm::testing {

class SearchScriptStub {
 public:
  explicit SearchScriptStub(std::filesystem::path folder) : folder_(std::move(folder)) {
    const auto bin = folder_ / "bin";
    std::filesystem::create_directories(bin / "node_modules" / "playwright-core");
    std::filesystem::copy_file(std::filesystem::path(VLM_FIXTURES_DIR) / "web_search" / "scripted-search.cjs",
                               bin / "bing-search.cjs", std::filesystem::copy_options::overwrite_existing);
    write_file(bin / "node_modules" / "playwright-core" / "package.json", R"({"name":"playwright-core"})");
    write_file(bin / "node_modules" / "playwright-core" / "index.js", "module.exports = {};\n");
    answer("default", {{"document", available({})}});
  }

  const std::filesystem::path& folder() const { return folder_; }

  // The answer for a position key "first:row_offset" (or "default").
  void answer(const std::string& position, const nlohmann::json& answer) {
    answers_[position] = answer;
    const nlohmann::json config = {{"log", (folder_ / "requests.log").string()}, {"answers", answers_}};
    write_file(folder_ / "bin" / "script.json", config.dump());
  }

  // Every request line the script read, in order, each with its line feed.
  std::vector<std::string> requests() const {
    std::ifstream in(folder_ / "requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
  }

  // A document with status available, the hits and optionally a next position.
  static nlohmann::json available(const nlohmann::json& hits, const nlohmann::json& next = nullptr, bool truncated = false) {
    return {{"status", "available"}, {"reason", nullptr}, {"results", hits}, {"truncated", truncated}, {"next", next}};
  }
  static nlohmann::json hit(const std::string& title, const std::string& url, const std::string& snippet = "s") {
    return {{"title", title}, {"url", url}, {"snippet", snippet}};
  }
  // Hits "Result i" at https://example.org/game/i for i in [from, to].
  static nlohmann::json numbered_hits(int from, int to) {
    nlohmann::json hits = nlohmann::json::array();
    for (int i = from; i <= to; ++i) {
      hits.push_back(hit("Result " + std::to_string(i), "https://example.org/game/" + std::to_string(i),
                         "Snippet " + std::to_string(i)));
    }
    return hits;
  }

 private:
  std::filesystem::path folder_;
  nlohmann::json answers_ = nlohmann::json::object();
};

}  // namespace vlm::testing
