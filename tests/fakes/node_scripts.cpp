/*
 * Each helper hands a small JavaScript program to run_node_script, which runs it in a child
 * process and returns its standard output. Paths, texts and encoding names travel as arguments,
 * not pasted into the program, so they need no escaping. Failures are recorded as gtest
 * expectations, and the caller goes on with whatever output there is.
 */
#include "fakes/node_scripts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/platform/child_process.hpp"

namespace vlm::testing {
namespace {

// 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
constexpr std::size_t kOutputBudget = std::size_t{64} << 20;
constexpr auto kScriptTimeLimit = std::chrono::seconds(60);

// Runs `node -e script args...` in tests/interop, where require() finds the pinned packages; its
// standard output, or a failed expectation.
std::string run_node_script(const std::string& script, const std::vector<std::string>& args) {
  const auto node = platform::find_program_on_path("node");
  EXPECT_TRUE(node.has_value()) << "node is not on PATH";
  // EXPECT_TRUE records the failure but does not return, so the empty case needs its own exit.
  if (!node) return {};
  platform::ChildCommand command;
  command.program = *node;
  // With -e no script path takes a slot, so the first of args is process.argv[1].
  command.args = {"-e", script};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.working_dir = VLM_FIXTURES_DIR "/../interop";
  command.env = platform::minimal_environment();
  command.stdout_mode = platform::ChildOutput::Pipe;
  auto run = platform::run_and_capture(command, kOutputBudget, kScriptTimeLimit, {});
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().display());
  if (!run) return {};
  EXPECT_TRUE(run->exit.success()) << script << ": " << run->exit.status_text();
  return run->output;
}

}  // namespace

void write_in_legacy_encoding(const std::filesystem::path& path, const std::string& text, const std::string& codec) {
  run_node_script(
      "require(\"fs\").writeFileSync(process.argv[1], require(\"iconv-lite\").encode(process.argv[2], process.argv[3]))",
      {path.string(), text, codec});
}

// "a\n\nb\n" gives a and b. JSON carries the lines over the pipe, so a carriage return within one
// survives. When the script fails, its empty output parses to no array and the result is an empty
// list.
std::vector<std::string> node_decoded_lines(const std::filesystem::path& path, const std::string& label) {
  const std::string out = run_node_script(
      "const t=new TextDecoder(process.argv[2],{fatal:true}).decode(require(\"fs\").readFileSync(process.argv[1]));"
      "process.stdout.write(JSON.stringify(t.split(\"\\n\").filter(Boolean)))",
      {path.string(), label});
  const auto lines = nlohmann::json::parse(out, nullptr, false);
  EXPECT_TRUE(lines.is_array()) << out;
  return lines.is_array() ? lines.get<std::vector<std::string>>() : std::vector<std::string>{};
}

}  // namespace vlm::testing
