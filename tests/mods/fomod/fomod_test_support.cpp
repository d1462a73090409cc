/*
 * Turns a fixture folder into the two inputs the FOMOD tests need, a sorted file list and a ZIP,
 * both with paths relative to that folder so that a file has the same name in each.
 */
#include "fomod_test_support.hpp"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "core/platform/child_process.hpp"

namespace vlm::fomod::testing {

namespace fs = std::filesystem;

std::vector<std::string> relative_files(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(folder).generic_string());
  }
  std::ranges::sort(files);
  return files;
}

void zip_folder_contents(const fs::path& folder, const fs::path& output) {
  const auto program = platform::find_program_on_path("7zz");
  ASSERT_TRUE(program) << "7zz is not installed; run bash scripts/setup";
  platform::ChildCommand command;
  command.program = *program;
  // 7zz runs inside the folder and gets bare entry names, so members are stored without the
  // folder's own path. A relative `output` would be resolved against this folder too.
  command.working_dir = folder.string();
  command.env = platform::minimal_environment();
  // "--" ends the switches, so an entry whose name starts with a dash is still taken as a path.
  command.args = {"a", "-tzip", "-mx=1", "-bd", "-y", "--", output.string()};
  for (const auto& entry : fs::directory_iterator(folder)) command.args.push_back(entry.path().filename().string());
  auto run = platform::run_and_capture(command, 1 << 20, std::chrono::seconds(60), {});
  ASSERT_TRUE(run) << run.error().debug();
  ASSERT_TRUE(run->exit.success()) << run->output;
}

}  // namespace vlm::fomod::testing
