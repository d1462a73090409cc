// Package files for the publication tests: the demo package of the fixtures as publication
// records, and a shell command's output for reading archives with the system's unzip.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "games/adapters/package.hpp"
#include "records/publication.hpp"

namespace vlm::plugin_publish::testing {

namespace fs = std::filesystem;

inline const fs::path kDemoFixture = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";

inline std::string demo_adapter() { return vlm::testing::read_file(kDemoFixture / "adapter.json"); }
inline std::string demo_skill() { return vlm::testing::read_file(kDemoFixture / "SKILL.md"); }

inline records::PublicationFiles files_of(std::string adapter, std::string skill) {
  return {adapters::make_publication_file("adapter.json", std::move(adapter)),
          adapters::make_publication_file("SKILL.md", std::move(skill))};
}
inline records::PublicationFiles demo_files() { return files_of(demo_adapter(), demo_skill()); }

// Runs `command` through the shell and returns what it printed; the exit status must be 0.
inline std::string command_output(const std::string& command, int* status = nullptr) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  const int code = ::pclose(pipe.release());
  if (status) *status = code;
  return out;
}

}  // namespace vlm::plugin_publish::testing
