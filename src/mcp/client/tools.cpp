/*
 * Lists a server's tools into a catalog and calls single tools, both over a session whose request
 * permit is held until the function returns. Each operation checks that the session is still open,
 * sends through run_session_request, then measures the reply and reserves memory for it before
 * filtering out credentials. A listing repeats this page by page and hands out entries only after
 * the last page, so one refused tool fails the whole listing. A call closes the session on any
 * failure once sending has begun; failures before that, and failed listings, do not close it here.
 */
#include "mcp/client/tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/budget/json_size.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/client/request.hpp"

namespace vlm::mcp {
namespace {

constexpr std::string_view kPageLabel = "工具列表单页";
constexpr std::string_view kSchemaLabel = "工具参数定义";
constexpr std::string_view kResultLabel = "工具结果";
constexpr std::string_view kCleanedResultLabel = "脱敏后的工具结果";
constexpr std::string_view kSuppressedText = "MCP request failed (remote details suppressed)";
// Multiplies the measured length of a page: a page of 1000 bytes reserves 3000.
constexpr std::uint64_t kPageReserveFactor = 3;
constexpr std::uint64_t kToolReserveFactor = 12;
constexpr std::uint64_t kResultFactorWithSecrets = 22;

// Sizes come from remote data, so arithmetic stops at UINT64_MAX. A wrapped product would turn a
// huge demand into a small reservation that passes the budget.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Used where the reason would concern what the server sent: the fixed text carries none of it.
AppError suppressed() { return AppError::other(std::string(kSuppressedText)); }

// 1 to 256 bytes, no C0 or C1 control character.
bool acceptable_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameBytes) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < name.size()) {
      // C2 85 is refused here, while C2 A0 passes because its second byte lies above 9F.
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Checks one listed tool and adds it to the catalog. The cheap shape and name checks come first,
// then the reservation, then the credential filter, so the filter's copies are made only once
// memory for them is granted.
Status add_listed_tool(const McpSession& session, ToolCatalog& catalog, const nlohmann::json& tool,
                       std::uint64_t reservation_limit, std::stop_token cancel) {
  const McpSessionShared& shared = *session.shared;
  if (auto open = check_mcp_session_after_request(shared, cancel); !open) return open;
  if (!tool.is_object()) return fail(suppressed());
  auto name_member = tool.find("name");
  if (name_member == tool.end() || !name_member->is_string()) return fail(AppError::invalid(std::string(kBadToolNameText)));
  const std::string& name = name_member->get_ref<const std::string&>();
  // The catalog lives for the whole listing, so a name repeated on a later page is refused as
  // well.
  if (!acceptable_tool_name(name) || catalog.has_remote_name(name)) {
    return fail(AppError::invalid(std::string(kBadToolNameText)));
  }
  auto schema_member = tool.find("inputSchema");
  if (schema_member == tool.end() || !schema_member->is_object()) return fail(suppressed());
  const nlohmann::json& schema = *schema_member;
  std::string description;
  if (auto found = tool.find("description"); found != tool.end() && found->is_string()) {
    description = found->get<std::string>();
  }

  // Takes the page reservation's limit as its own. Without credentials nothing is reserved on it.
  McpMemoryReservation tool_reservation(reservation_limit);
  if (shared.has_credentials) {
    auto schema_length = check_mcp_frame_budget(*shared.guard, schema, kSchemaLabel);
    if (!schema_length) return fail(std::move(schema_length.error()));
    const std::uint64_t measured = saturating_add(*schema_length, description.size());
    // A schema of 1000 bytes with a description of 200 gives 1200 * 12 = 14400, plus twice the
    // schema's estimated heap size.
    const std::uint64_t wanted = saturating_add(saturating_mul(measured, kToolReserveFactor),
                                                saturating_mul(json_value_heap_size(schema), 2));
    if (auto reserved = reserve_mcp_memory(tool_reservation, wanted); !reserved) return reserved;
  }
  const auto& filter = shared.credential_filter;
  // A name or schema holding a credential cannot be cleaned, since a changed one would no longer
  // describe the server's tool, so the tool is refused. Only the description may be altered and
  // kept.
  if (!filter.empty() && credential_filter::credential_filter_matches(filter, name)) return fail(suppressed());
  auto cleaned_schema = credential_filter::filter_mcp_result_credentials(filter, schema);
  if (!cleaned_schema || *cleaned_schema != schema) return fail(suppressed());
  auto cleaned_description = credential_filter::filter_mcp_result_credentials(filter, nlohmann::json(description));
  if (!cleaned_description || !cleaned_description->is_string()) return fail(suppressed());

  BridgedToolEntry entry{bridged_mcp_tool_name(session.config.id, name), name, cleaned_description->get<std::string>(),
                         schema};
  if (auto fits = check_catalog_entry_frame_budget(*shared.guard, entry); !fits) return fail(std::move(fits.error()));
  return add_catalog_entry(catalog, std::move(entry));
}

}  // namespace

Result<std::vector<BridgedToolEntry>> list_session_tools(const McpSession& session, std::stop_token cancel) {
  auto permit = acquire_mcp_session_slot(session, cancel);
  if (!permit) return fail(std::move(permit.error()));
  // ensure_mcp_session_open takes no stop token, so a cancellation is caught here before the
  // stored record is read.
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  if (auto open = ensure_mcp_session_open(session); !open) return fail(std::move(open.error()));
  McpSessionShared& shared = *session.shared;

  ToolCatalog catalog = new_tool_catalog();
  std::optional<std::string> cursor;
  while (true) {
    nlohmann::json params = nullptr;
    if (cursor) params = {{"cursor", *cursor}};
    auto page = run_session_request(shared, cancel, kListPageTimeout, "tools/list", std::move(params));
    if (!page) return fail(std::move(page.error()));
    if (!page->is_object() || !page->contains("tools") || !(*page)["tools"].is_array()) {
      return fail(map_mcp_service_error(McpServiceError{}));
    }
    auto size = check_mcp_frame_budget(*shared.guard, *page, kPageLabel);
    if (!size) return fail(std::move(size.error()));
    // Declared inside the loop, so each page has its own reservation rather than adding to that of
    // the page before.
    McpMemoryReservation page_reservation;
    if (auto reserved = reserve_mcp_memory(page_reservation, saturating_mul(*size, kPageReserveFactor)); !reserved) {
      return fail(std::move(reserved.error()));
    }
    refresh_catalog_limit(catalog);

    const nlohmann::json& tools = (*page)["tools"];
    std::optional<std::string> next;
    // A null nextCursor means the same as a missing one: this is the last page. An empty string
    // still counts as a cursor and goes on to accept_catalog_cursor.
    if (auto found = page->find("nextCursor"); found != page->end() && !found->is_null()) {
      if (!found->is_string()) return fail(AppError::invalid(std::string(kMcpCursorRefusedText)));
      next = found->get<std::string>();
    }
    // An empty page that promises another could keep the loop running without adding a tool. An
    // empty last page is fine.
    if (tools.empty() && next) return fail(AppError::invalid(std::string(kNoProgressText)));
    for (const auto& tool : tools) {
      if (auto added = add_listed_tool(session, catalog, tool, page_reservation.limit(), cancel); !added) {
        return fail(std::move(added.error()));
      }
    }
    // Also covers a page without tools, for which add_listed_tool never ran its own check.
    if (auto after = check_mcp_session_after_request(shared, cancel); !after) return fail(std::move(after.error()));
    if (!next) return catalog.take_entries();
    if (auto accepted = accept_catalog_cursor(catalog, *next); !accepted) return fail(std::move(accepted.error()));
    cursor = std::move(next);
  }
}

Result<nlohmann::json> call_mcp_tool_budgeted(const McpSession& session, std::string_view tool, nlohmann::json arguments,
                                              std::stop_token cancel) {
  auto permit = acquire_mcp_session_slot(session, cancel);
  if (!permit) return fail(std::move(permit.error()));
  if (auto open = ensure_mcp_session_open(session); !open) return fail(std::move(open.error()));
  // Refusals up to the request itself leave the session usable, because nothing has been sent.
  if (!arguments.is_object()) return fail(AppError::invalid(std::string(kArgumentsNotObjectText)));
  McpSessionShared& shared = *session.shared;

  McpMemoryReservation reservation;
  if (auto reserved = reserve_mcp_memory(reservation, json_value_heap_size(arguments)); !reserved) {
    return fail(std::move(reserved.error()));
  }
  // The length is doubled when reserved below, so only half the remaining room may be used: with a
  // limit of 1000 and 200 held, room is 400 and a length of 400 reserves the last 800. The
  // comparison keeps the unsigned subtraction from wrapping when more is held than the limit
  // allows.
  const std::uint64_t room = reservation.limit() > reservation.held() ? (reservation.limit() - reservation.held()) / 2 : 0;
  auto length = bounded_json_length(arguments, room);
  if (!length) return fail(mcp_memory_budget_error());
  if (auto reserved = reserve_mcp_memory(reservation, saturating_mul(*length, 2)); !reserved) {
    return fail(std::move(reserved.error()));
  }
  nlohmann::json params = {{"name", tool}, {"arguments", std::move(arguments)}};

  // From here on the request may have reached the server: any failure closes the connection.
  auto sent = [&]() -> Result<nlohmann::json> {
    auto result = run_session_request(shared, cancel, std::nullopt, "tools/call", std::move(params));
    if (!result) return result;
    // A reply that is not a tool result is a failed request, as any other malformed reply.
    if (!result->is_object() || !result->contains("content") || !(*result)["content"].is_array()) {
      return fail(map_mcp_service_error(McpServiceError{}));
    }
    reservation.refresh_limit();
    // Read once, so the error text names the same budget the result was measured against.
    const std::uint64_t budget = shared.guard->limit();
    auto measured = bounded_json_length(*result, budget);
    if (!measured) {
      return fail(AppError::invalid(
          fmt::format("MCP {}超过本连接的单帧处理预算（{} 字节）。请缩小单次结果或减少并发。", kResultLabel, budget)));
    }
    // A result of 1000 bytes reserves 22000 with credentials and 2000 without, on top of what the
    // arguments already hold. This must precede the filter, which works on the whole result.
    const std::uint64_t factor = shared.has_credentials ? kResultFactorWithSecrets : 2;
    if (auto reserved = reserve_mcp_memory(reservation, saturating_mul(*measured, factor)); !reserved) {
      return fail(std::move(reserved.error()));
    }
    const std::uint64_t estimate = json_value_heap_size(*result);
    if (auto reserved = reserve_mcp_memory(reservation, saturating_mul(estimate, shared.has_credentials ? 2 : 1));
        !reserved) {
      return fail(std::move(reserved.error()));
    }
    auto cleaned = credential_filter::filter_mcp_result_credentials(shared.credential_filter, std::move(*result));
    if (!cleaned) return cleaned;
    if (auto fits = check_mcp_frame_budget(*shared.guard, *cleaned, kCleanedResultLabel); !fits) {
      return fail(std::move(fits.error()));
    }
    const std::uint64_t cleaned_estimate = json_value_heap_size(*cleaned);
    // Cleaning can make the result larger. Only the growth is added: from 5000 to 5600 reserves
    // 600 more, and a smaller result gives nothing back.
    if (cleaned_estimate > estimate) {
      if (auto reserved = reserve_mcp_memory(reservation, cleaned_estimate - estimate); !reserved) {
        return fail(std::move(reserved.error()));
      }
    }
    // A cancellation or closure during the cleaning discards the finished result, even though the
    // tool has run.
    if (auto after = check_mcp_session_after_request(shared, cancel); !after) return fail(std::move(after.error()));
    return cleaned;
  }();
  // Every return inside the lambda ends here, so a local failure such as an exceeded budget closes
  // the session too. The permit is still held, so no waiting request can start before the close.
  if (!sent) close_mcp_session(shared);
  return sent;
}

}  // namespace vlm::mcp
