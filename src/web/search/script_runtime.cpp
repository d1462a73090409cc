#include "web/search/script_runtime.hpp"

#include <array>
#include <system_error>

#include "core/util/utf8.hpp"

namespace vlm::web_search {

namespace {

// Every file the search needs, in the order they are checked.
constexpr std::array<std::string_view, 3> kSearchRuntimeFiles = {
    kSearchScriptPath, "bin/node_modules/playwright-core/package.json", "bin/node_modules/playwright-core/index.js"};

Status check_runtime_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return fail(AppError::other(std::string(kRuntimeIncompleteText)));
  const auto canonical = std::filesystem::canonical(file, ec);
  if (ec) return fail(AppError::io_from_errno(ec.value(), "canonical " + file.string()));
  // Component by component: a link anywhere on the way makes the canonical form differ.
  if (!std::ranges::equal(canonical, file)) return fail(AppError::other(std::string(kRuntimeIncompleteText)));
  return {};
}

}  // namespace

Result<std::filesystem::path> InstalledScriptRuntime::prepare_runtime(std::stop_token cancel) const {
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  return folder_;
}

Result<std::filesystem::path> resolve_web_search_runtime(const ScriptRuntimeLocator& locator, std::stop_token cancel) {
  auto folder = locator.prepare_runtime(cancel);
  if (!folder) return fail(std::move(folder.error()));
  if (!folder->is_absolute()) return fail(AppError::other(std::string(kRuntimeIncompleteText)));
  const std::filesystem::path runtime = folder->lexically_normal();
  for (std::string_view relative : kSearchRuntimeFiles) {
    if (auto checked = check_runtime_file(runtime / relative); !checked) return fail(std::move(checked.error()));
  }
  return runtime;
}

Result<platform::ChildCommand> prepare_node_runtime_command(const std::filesystem::path& runtime,
                                                            std::string_view script) {
  const auto node = platform::find_program_on_path("node");
  if (!node) return fail(AppError::not_found(std::string(kNodeMissingText)));
  return platform::ChildCommand{.program = *node,
                                .args = {"--no-global-search-paths", (runtime / script).string()},
                                .working_dir = (runtime / "bin").string(),
                                .env = platform::minimal_environment()};
}

std::optional<std::string> playwright_dir_for_base(std::string_view base) {
  const std::filesystem::path folder(base);
  if (!folder.is_absolute()) return std::nullopt;
  std::string joined = (folder / "Velmora" / "Playwright").string();
  if (!util::is_valid_utf8(joined)) return std::nullopt;
  return joined;
}

}  // namespace vlm::web_search
