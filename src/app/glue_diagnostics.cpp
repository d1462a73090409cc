// Glue of the game diagnostic commands: the paged log reading and the paged diagnosis.
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "core/json/record.hpp"
#include "mods/diagnostics/read_options.hpp"
#include "mods/diagnostics_pages/diagnosis_run.hpp"

namespace vlm::app::glue {

namespace {

std::expected<diagnostics::ReadOptions, json::ReadError> read_options(const nlohmann::json& value) {
  return json::from_value<diagnostics::ReadOptions>(value);
}

// Both commands read the game and their options the same way and run one page on the blocking
// pool; they differ in the page they build and the reply they write from it.
template <typename PageFn, typename ReplyFn>
void run_diagnostic_page(CommandCall& call, PageFn build_page, ReplyFn write_reply) {
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  auto game_id = call.arg<std::string>("gameId");
  if (!game_id) return call.refuse(game_id.error());
  auto options = call.optional_record_arg<diagnostics::ReadOptions>("options", read_options);
  if (!options) return call.refuse(options.error());
  run_blocking(call, [=]() mutable -> Result<std::string> {
    auto page = build_page(state->db, *game_id, options->value_or(diagnostics::ReadOptions{}),
                           diagnostics::kDesktopOwnerLabel, std::stop_source().get_token());
    if (!page) return fail(std::move(page.error()));
    return write_reply(*page);
  });
}

}  // namespace

void read_logs(CommandCall& call) {
  run_diagnostic_page(
      call, [](auto&&... args) { return diagnostics::read_logs_page(args...); },
      [](const auto& page) { return diagnostics::read_logs_reply(page); });
}

void diagnose_game(CommandCall& call) {
  run_diagnostic_page(
      call, [](auto&&... args) { return diagnostics::diagnose_game_page(args...); },
      [](const auto& page) { return diagnostics::diagnose_game_reply(page); });
}

}  // namespace vlm::app::glue
