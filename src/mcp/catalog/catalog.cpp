/*
 * Builds the catalog of one server's tools under a process-wide memory limit. Entries and page
 * cursors both pass through `charge_catalog_budget`, which raises the shared atomic counter and
 * the catalog's own `charged_` before anything is stored, so a refused item leaves the catalog as
 * it was. The destructor subtracts `charged_` from the counter. The remaining functions are
 * stateless: they derive the agent-side name, measure an entry's frame size and turn an entry into
 * a tool definition.
 */
#include "mcp/catalog/catalog.hpp"

#include <fmt/format.h>

#include "core/util/digest.hpp"
#include "mcp/budget/json_size.hpp"
#include "mcp/budget/memory.hpp"

namespace vlm::mcp {
namespace {

constexpr std::size_t kShortFormBytes = 10;
constexpr std::size_t kNameDigestBytes = 16;
constexpr std::uint64_t kEntryOverheadBytes = 304;
constexpr std::uint64_t kCursorOverheadBytes = 96;

// Cuts by bytes before replacing, so a multi-byte character becomes several underscores even when
// the cut splits it: "my-server.example" gives "my_server_".
std::string short_form(std::string_view text) {
  std::string out(text.substr(0, kShortFormBytes));
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::string bridged_mcp_tool_name(std::string_view server_id, std::string_view remote_name) {
  std::string input(server_id);
  // The NUL keeps the pairs ("ab", "c") and ("a", "bc") from hashing the same input.
  input.push_back('\0');
  input.append(remote_name);
  const auto digest = util::sha256(input);
  // The digest tells apart names whose short forms agree; the result has at most 5 + 10 + 2 + 10 +
  // 1 + 32 = 60 characters.
  return "mcp__" + short_form(server_id) + "__" + short_form(remote_name) + "_" +
         util::hex_encode(std::span<const std::uint8_t>(digest.data(), kNameDigestBytes));
}

nlohmann::ordered_json bridged_entry_json(const BridgedToolEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = entry.name;
  out["remote_name"] = entry.remote_name;
  out["description"] = entry.description;
  out["input_schema"] = nlohmann::ordered_json(entry.input_schema);
  return out;
}

ToolCatalog::ToolCatalog() : limit_(current_mcp_memory_limit()) {}

// Zeroing the source's charge leaves one owner of it, so the counter is lowered once.
ToolCatalog::ToolCatalog(ToolCatalog&& other) noexcept
    : entries_(std::move(other.entries_)),
      remote_names_(std::move(other.remote_names_)),
      cursors_(std::move(other.cursors_)),
      limit_(other.limit_),
      charged_(std::exchange(other.charged_, 0)) {}

ToolCatalog::~ToolCatalog() {
  if (charged_ != 0) mcp_memory_counter().fetch_sub(charged_);
}

ToolCatalog new_tool_catalog() { return ToolCatalog(); }

void refresh_catalog_limit(ToolCatalog& catalog) { catalog.limit_ = current_mcp_memory_limit(); }

Status charge_catalog_budget(ToolCatalog& catalog, std::uint64_t bytes) {
  auto& counter = mcp_memory_counter();
  std::uint64_t current = counter.load();
  // A failed exchange reloads `current`, so the limit is tested again against what other holders
  // have charged meanwhile. With a limit of 1000 and a counter at 900, 100 bytes pass and 101 are
  // refused.
  do {
    if (current > UINT64_MAX - bytes || current + bytes > catalog.limit_) {
      return fail(AppError::invalid(std::string(kCatalogBudgetText) + std::string(kMcpMemoryBudgetText)));
    }
  } while (!counter.compare_exchange_weak(current, current + bytes));
  catalog.charged_ += bytes;
  return {};
}

Status add_catalog_entry(ToolCatalog& catalog, BridgedToolEntry entry) {
  std::uint64_t bytes = entry.name.capacity();
  bytes = saturating_add(bytes, entry.remote_name.capacity());
  bytes = saturating_add(bytes, entry.description.capacity());
  // Counts the second copy of the remote name, the one kept in `remote_names_`.
  bytes = saturating_add(bytes, entry.remote_name.size());
  bytes = saturating_add(bytes, json_value_heap_size(entry.input_schema));
  bytes = saturating_add(bytes, kEntryOverheadBytes);
  if (auto charged = charge_catalog_budget(catalog, bytes); !charged) return charged;
  // Must come before the move below, which takes the string out of `entry`.
  catalog.remote_names_.insert(entry.remote_name);
  catalog.entries_.push_back(std::move(entry));
  return {};
}

Status accept_catalog_cursor(ToolCatalog& catalog, std::string_view cursor) {
  // Refusing a cursor already seen ends a listing whose pages lead back to each other.
  if (cursor.empty() || cursor.size() > kMaxCursorBytes || catalog.cursors_.contains(std::string(cursor))) {
    return fail(AppError::invalid(std::string(kMcpCursorRefusedText)));
  }
  if (auto charged = charge_catalog_budget(catalog, cursor.size() + kCursorOverheadBytes); !charged) return charged;
  catalog.cursors_.emplace(cursor);
  return {};
}

Result<std::uint64_t> check_catalog_entry_frame_budget(const FrameBudgetGuard& guard, const BridgedToolEntry& entry) {
  // The length of a compact text does not depend on the order of its members.
  const nlohmann::json value = {{"name", entry.name},
                                {"remote_name", entry.remote_name},
                                {"description", entry.description},
                                {"input_schema", entry.input_schema}};
  return check_mcp_frame_budget(guard, value, kToolDefinitionLabel);
}

agent::ToolDefinition bridge_tool_definition(std::string_view server_id, const BridgedToolEntry& entry) {
  return agent::ToolDefinition{
      entry.name, fmt::format("[External untrusted MCP: {}] {} \u2014 {}", server_id, entry.remote_name, entry.description),
      entry.input_schema, kBridgedToolEffect};
}

}  // namespace vlm::mcp
