/*
 * Checks the installed script folder and builds the commands that start programs from it.
 * Preparation goes in layers: the folder itself is checked under the runtime's lock and
 * remembered, then the files a caller needs are checked again on every call. The command builders
 * take the folder as given and check nothing in it except the optional uvx, so a caller prepares
 * first. The proxy step stands apart and only edits the environment of a command already built.
 */
#include "web/search/script_runtime.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/url/url.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "storage/mcp_presets/definitions.hpp"

namespace vlm::web_search {

namespace {

// Every file the search needs, in the order they are checked.
constexpr std::array<std::string_view, 3> kSearchRuntimeFiles = {
    kSearchScriptPath, "bin/node_modules/playwright-core/package.json", "bin/node_modules/playwright-core/index.js"};

AppError incomplete() { return AppError::other(std::string(kRuntimeIncompleteText)); }

// The PATH entries of the child: `first`, then the program's own entries.
Result<std::string> join_path_list(const std::filesystem::path& first, const std::optional<std::string>& rest) {
  // A colon separates PATH entries, so a folder with one in its name would split in two. An empty
  // `rest` adds no colon, since an empty PATH entry stands for the current directory. `/opt/x/bin`
  // with `/usr/bin:/bin` gives `/opt/x/bin:/usr/bin:/bin`.
  const std::string head = first.string();
  if (head.empty() || head.find(':') != std::string::npos) return fail(AppError::invalid(std::string(kRuntimePathText)));
  if (!rest || rest->empty()) return head;
  return head + ":" + *rest;
}

// Compares case exactly, so `https_proxy` and `HTTPS_PROXY` are separate variables. A variable set
// to an empty string is still found.
std::optional<std::string> variable_of(const std::vector<std::pair<std::string, std::string>>& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Names differ only in case here and both forms may be present: only the exact name is replaced.
void set_exact_variable(platform::ChildCommand& command, std::string_view name, std::string value) {
  for (auto& [key, existing] : command.env) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  command.env.emplace_back(std::string(name), std::move(value));
}

}  // namespace

// Expects an absolute, normalised path; a relative one or one with `..` would differ from its
// canonical form and be refused like a link.
Status check_runtime_file(const std::filesystem::path& file) {
  std::error_code ec;
  // This test follows links, so a link to a regular file passes it. The comparison below catches
  // it: if `/a` links to `/c`, then `/a/f` resolves to `/c/f`.
  if (!std::filesystem::is_regular_file(file, ec)) return fail(incomplete());
  const auto canonical = std::filesystem::canonical(file, ec);
  if (ec) return fail(AppError::io_from_errno(ec.value(), "canonical " + file.string()));
  // Component by component: a link anywhere on the way makes the canonical form differ.
  if (!std::ranges::equal(canonical, file)) return fail(incomplete());
  return {};
}

Result<std::filesystem::path> ensure_mcp_runtime(const McpRuntime& runtime) {
  // Held through the whole check, so callers arriving together wait for one result. Only success
  // is stored; after a failure the next call checks afresh, and a folder installed meanwhile is
  // found.
  std::lock_guard lock(runtime.lock_);
  if (runtime.prepared_) return *runtime.prepared_;
  // Removes `.` and `..` first: `/opt/x/../y` becomes `/opt/y`. Otherwise the comparison with the
  // canonical path would take them for a redirection.
  const std::filesystem::path folder = runtime.folder_.lexically_normal();
  std::error_code ec;
  // Does not follow a link in the last component, so a linked folder fails the directory test
  // below. Links higher up are found by the canonical comparison.
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || !folder.is_absolute()) {
    // A folder that is absent and one given as a relative path both end as NotFound; other errors,
    // such as a refused permission, stay Io.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail(AppError::io_from_errno(ec.value(), "stat " + folder.string()));
    return fail(AppError::not_found(std::string(kRuntimeMissingText)));
  }
  if (!std::filesystem::is_directory(status)) return fail(AppError::denied(std::string(kRuntimeRedirectedText)));
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return fail(AppError::io_from_errno(ec.value(), "canonical " + folder.string()));
  if (!std::ranges::equal(canonical, folder)) return fail(AppError::denied(std::string(kRuntimeRedirectedText)));
  runtime.prepared_ = folder;
  return folder;
}

Result<std::filesystem::path> prepare_playwright_runtime(const McpRuntime& runtime) {
  auto folder = ensure_mcp_runtime(runtime);
  if (!folder) return folder;
  if (auto checked = check_runtime_file(*folder / kPlaywrightCliPath); !checked) return fail(std::move(checked.error()));
  return folder;
}

Result<std::filesystem::path> prepare_web_search_runtime(const McpRuntime& runtime) {
  auto folder = ensure_mcp_runtime(runtime);
  if (!folder) return folder;
  // Stops at the first file that fails, and its error is the one returned.
  for (std::string_view relative : kSearchRuntimeFiles) {
    if (auto checked = check_runtime_file(*folder / relative); !checked) return fail(std::move(checked.error()));
  }
  return folder;
}

Result<std::filesystem::path> prepare_mcp_runtime(const McpRuntime* runtime, RuntimePreparation prepare,
                                                  std::stop_token cancel) {
  if (!runtime) return fail(AppError::not_found(std::string(kNoRuntimeText)));
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  auto folder = prepare(*runtime);
  // Preparation can block, so the token is read again; a cancellation raised meanwhile replaces
  // the result, even an error. A folder already remembered stays so.
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  return folder;
}

Result<std::filesystem::path> resolve_web_search_runtime(const McpRuntime& runtime, std::stop_token cancel) {
  return prepare_mcp_runtime(&runtime, prepare_web_search_runtime, cancel);
}

// The flag keeps node from loading modules from NODE_PATH or the home folder, so a package missing
// from the runtime is not replaced by one found there. The standard streams are left for the
// caller to set.
Result<platform::ChildCommand> prepare_node_runtime_command(const std::filesystem::path& runtime, std::string_view script) {
  const auto node = platform::find_program_on_path("node");
  if (!node) return fail(AppError::not_found(std::string(kNodeMissingText)));
  return platform::ChildCommand{.program = *node,
                                .args = {"--no-global-search-paths", (runtime / script).string()},
                                .working_dir = (runtime / "bin").string(),
                                .env = platform::minimal_environment()};
}

Result<platform::ChildCommand> prepare_runtime_launcher_command(RuntimeLauncher launcher,
                                                                const std::filesystem::path& runtime,
                                                                const std::optional<std::string>& program_path) {
  const std::filesystem::path bin = runtime / "bin";
  auto path = join_path_list(bin, program_path);
  if (!path) return fail(std::move(path.error()));
  platform::ChildCommand command;
  // Replaces the environment as a whole; the child gets PATH and the one variable added below.
  command.env = {{"PATH", *path}};
  if (launcher == RuntimeLauncher::Uvx) {
    // Every failure of the check, a missing file included, just means that the bare name is used.
    const bool bundled = static_cast<bool>(check_runtime_file(bin / "uvx"));
    command.program = bundled ? (bin / "uvx").string() : "uvx";
    command.env.emplace_back("UV_DEFAULT_INDEX", std::string(mcp_presets::kPypiMirrorIndexUrl));
  } else {
    command.program = "npx";
    command.env.emplace_back("npm_config_registry", std::string(kNpmMirrorRegistryUrl));
  }
  return command;
}

void apply_system_proxy(platform::ChildCommand& command,
                        const std::vector<std::pair<std::string, std::string>>& program_env) {
  // Presence counts, not content: even an empty HTTPS_PROXY stops the session's setting from being
  // used.
  if (variable_of(program_env, "HTTPS_PROXY") || variable_of(program_env, "ALL_PROXY")) return;
  const auto setting = variable_of(program_env, "https_proxy");
  if (!setting) return;
  const std::string_view trimmed = util::trim_white_space(*setting);
  if (trimmed.empty()) return;
  std::string text(trimmed);
  // The parser needs a scheme to find the host, so a bare `proxy:3128` is read as an http proxy on
  // that port.
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  const auto proxy = url::parse(text);
  if (!proxy || (proxy->scheme() != "http" && proxy->scheme() != "https") || proxy->hostname().empty()) return;
  set_exact_variable(command, "HTTPS_PROXY", proxy->href());
  // Reached only once a proxy has been set, so a bypass list is never handed over alone. `a;b`
  // arrives as `a,b`.
  if (variable_of(program_env, "NO_PROXY")) return;
  if (auto bypass = variable_of(program_env, "no_proxy")) {
    std::ranges::replace(*bypass, ';', ',');
    set_exact_variable(command, "NO_PROXY", std::move(*bypass));
  }
}

// An empty base counts as relative and gives none.
std::optional<std::string> playwright_dir_for_base(std::string_view base) {
  const std::filesystem::path folder(base);
  if (!folder.is_absolute()) return std::nullopt;
  std::string joined = (folder / "Velmora" / "Playwright").string();
  if (!util::is_valid_utf8(joined)) return std::nullopt;
  return joined;
}

}  // namespace vlm::web_search
