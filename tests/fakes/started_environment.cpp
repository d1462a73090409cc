#include "fakes/started_environment.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace vlm::testing {

namespace {

// Knobs of a test run itself, which no program reads: how long the power-cut test searches and
// from where.
constexpr std::string_view kRunKnobs[] = {"VLM_POWER_CUT_FULL", "VLM_POWER_CUT_SEED"};

void put(const std::string& entry) {
  const auto eq = entry.find('=');
  ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
}

}  // namespace

std::vector<std::string> started_environment() {
  // What a program needs of the test process to run at all: where programs are, and where
  // temporary files go (the tests' own folders lie there too).
  std::vector<const char*> taken{"PATH", "TMPDIR"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GLib's allocations from malloc, which scripts/sanitize sets for every process, and the
  // runtimes' options of a sanitized run by hand.
  taken.insert(taken.end(), {"G_SLICE", "G_DEBUG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"});
#endif
  std::vector<std::string> env;
  for (const char* name : taken) {
    if (const char* value = std::getenv(name); value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  env.emplace_back("LANG=C.UTF-8");
  return env;
}

std::vector<std::string> own_folders(const std::filesystem::path& folder) {
  const auto runtime = folder / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  for (const char* sub : {"home", "data", "config", "cache"}) std::filesystem::create_directories(folder / sub);
  return {"HOME=" + (folder / "home").string(), "XDG_DATA_HOME=" + (folder / "data").string(),
          "XDG_CONFIG_HOME=" + (folder / "config").string(), "XDG_CACHE_HOME=" + (folder / "cache").string(),
          "XDG_RUNTIME_DIR=" + runtime.string()};
}

void take_own_environment(const std::filesystem::path& folder) {
  std::vector<std::string> env;
  for (const std::string_view name : kRunKnobs) {
    if (const char* value = std::getenv(std::string(name).c_str()); value != nullptr) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  const auto temporary = folder / "tmp";
  std::filesystem::create_directories(temporary);
  for (std::string& entry : started_environment()) {
    if (!entry.starts_with("TMPDIR=")) env.push_back(std::move(entry));
  }
  env.push_back("TMPDIR=" + temporary.string());
  for (std::string& entry : own_folders(folder)) env.push_back(std::move(entry));
  ::clearenv();
  for (const std::string& entry : env) put(entry);
}

}  // namespace vlm::testing
