/*
 * Turns a call's JSON arguments into a folder or file read and returns the result as a JSON value.
 * The caller kind picks one of two routes in run_path_tool: MCP callers get a plain command that
 * takes just a path, resolved by managed_paths, while other callers get a parsed paging request,
 * resolved by any_local_path. The previews make the same split and settle the effect class before
 * execution. The tools hold no state; the resolvers and the cancel token come from the
 * ToolContext.
 */
#include "agent/tools/read_tools.hpp"

#include "core/json/value.hpp"
#include "files/file_reads/file_commands.hpp"
#include "files/file_reads/read_records_json.hpp"
#include "files/file_reads/readable_reads.hpp"

namespace vlm::agent {
namespace {

const nlohmann::json kPathProperty = {{"type", "string"}};

// An absent maximum or an empty description leaves its key out of the schema: paging_integer(1,
// 2000, "") gives only type, minimum 1 and maximum 2000.
nlohmann::json paging_integer(std::uint64_t minimum, std::optional<std::uint64_t> maximum, std::string_view description) {
  nlohmann::json schema = {{"type", "integer"}, {"minimum", minimum}};
  if (maximum) schema["maximum"] = *maximum;
  if (!description.empty()) schema["description"] = description;
  return schema;
}

nlohmann::json object_schema(nlohmann::json properties) {
  return {
      {"type", "object"}, {"additionalProperties", false}, {"required", {"path"}}, {"properties", std::move(properties)}};
}

// The flag sets the reach of the read. The chosen service is tested before it is wrapped, so a
// context without it fails the call here with an error and not at the first path lookup.
Result<file_reads::ReadablePathResolver> resolver_for(const ToolContext& context, bool agent_form) {
  const PathResolver& resolver = agent_form ? context.services.any_local_path : context.services.managed_paths;
  if (!resolver) return fail(AppError::other("path resolver missing"));
  return file_reads::ReadablePathResolver(resolver);
}

// The agent form serves agent conversations (and the window's own tools); outside MCP hosts get
// the plain form.
bool agent_form(const ToolContext& context) { return context.caller != ToolCaller::Mcp; }

// The order of the tests matters: operator[] on a const json needs an object that holds the key,
// so is_object and contains must pass first. Other keys are ignored, so an MCP call that sends
// offset or limit still gets the plain read.
Result<std::string> plain_path(const nlohmann::json& arguments) {
  if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string()) {
    return fail(AppError::invalid("缺少字符串参数: path"));
  }
  return arguments["path"].get<std::string>();
}

// The readers and writers in file_reads produce text, but a tool's result is a JSON value, so the
// text is parsed once more here.
Result<nlohmann::json> as_value(const std::string& text) {
  auto value = json::read_json_value(text);
  if (!value) return fail(AppError::json(value.error().display()));
  return std::move(*value);
}

using PlainRead = Result<std::string> (*)(const file_reads::ReadablePathResolver&, const file_reads::ReadPathArgs&);
using AgentRead = std::function<Result<nlohmann::json>(const file_reads::ReadablePathResolver&)>;

// Both path tools: the plain form for outside hosts, the agent form otherwise.
Result<nlohmann::json> run_path_tool(const ToolContext& context, const nlohmann::json& arguments, PlainRead plain,
                                     const AgentRead& agent_read) {
  // One flag picks both the resolver and the reader, so the plain command cannot be paired with
  // the resolver for any local path.
  const bool agent = agent_form(context);
  auto resolve = resolver_for(context, agent);
  if (!resolve) return fail(std::move(resolve.error()));
  // The agent route leaves before plain_path because its callback parses the arguments itself and
  // reports errors in the request parser's own words.
  if (agent) return agent_read(*resolve);
  auto path = plain_path(arguments);
  if (!path) return fail(std::move(path.error()));
  auto text = plain(*resolve, {*path});
  if (!text) return fail(std::move(text.error()));
  return as_value(*text);
}

// Lists a folder's direct children. An agent call can get two shapes back, a bare list or a page,
// and the description tells the model when to expect which.
class ReadDirTool final : public AgentTool {
 public:
  // The trailing 0 is the declared class; the class of a single call comes from its preview and is
  // higher for a path outside the managed places.
  ToolDefinition definition() const override {
    return {"read_dir",
            "列出指定目录的直接子项，无需先登记游戏目录。仅传 path 且目录能一次读完时返回条目数组；有后续条目或显式传 "
            "offset/limit 时返回目录页，按 next_offset 继续。页按名称排序；多页间目录变动时请重新开始。",
            object_schema({{"path", kPathProperty},
                           {"offset", paging_integer(0, std::nullopt, "从 0 开始的目录条目位置")},
                           {"limit", paging_integer(1, 2000, "")}}),
            0};
  }
  // Only path is declared, since the plain route reads no paging fields.
  ToolDefinition mcp_definition() const override {
    return {"read_dir", "列出受管理目录的直接子项", object_schema({{"path", kPathProperty}}), kReadOnlyEffect};
  }
  // An MCP call needs no look at its path here: its execution resolves through managed_paths
  // alone, so the read-only class fits whatever path is given.
  Result<ToolPreview> preview(const ToolContext& context, const nlohmann::json& arguments) const override {
    if (!agent_form(context)) return ToolPreview{arguments, kReadOnlyEffect};
    return preview_agent_path(context, arguments);
  }
  Result<nlohmann::json> execute(const ToolContext& context, const nlohmann::json& arguments,
                                 const ToolPreview&) const override {
    // The callback captures by reference, which holds because run_path_tool calls it before
    // returning and keeps no copy.
    return run_path_tool(context, arguments, file_reads::read_dir_command,
                         [&](const file_reads::ReadablePathResolver& resolve) -> Result<nlohmann::json> {
                           auto request = file_reads::agent_directory_request_from_value(arguments);
                           if (!request) return fail(AppError::invalid("目录读取参数无效: " + request.error().text()));
                           auto page = file_reads::read_dir_page(resolve, *request, context.cancel);
                           if (!page) return fail(std::move(page.error()));
                           // A folder read whole, without paging asked for, is the bare list of its entries.
                           if (!request->offset && !request->limit && !page->truncated) {
                             return as_value(file_reads::write_directory_entries(page->entries));
                           }
                           // A listing that was cut short must take this form even when no paging
                           // was asked for, since a bare list could not tell the model that more
                           // entries follow.
                           return as_value(file_reads::write_agent_directory_page(*page));
                         });
  }
};

// Takes a file or a folder through the same read_agent_path call, which is why one schema carries
// both text paging (start_line, byte_offset) and folder paging (offset, limit).
class ReadFileTool final : public AgentTool {
 public:
  // The limits stand twice, in the prose and in the schema, and must change together: 262144 is
  // 256 * 1024, the 256KiB of the description.
  ToolDefinition definition() const override {
    return {
        "read_file",
        "按路径读取带绝对行号的文本，无需先登记游戏目录。每页最多 2000 行/256KiB；按 next_byte_offset 传 byte_offset "
        "继续，同一长行跨页时按行号拼接片段。也可用 start_line 跳转。若路径是目录，返回直接子项及可继续读取的 path；按 "
        "next_offset 传 offset 继续。",
        object_schema({{"path", kPathProperty},
                       {"start_line", paging_integer(1, std::nullopt, "文本的绝对起始行号，不与 byte_offset 同用")},
                       {"byte_offset",
                        paging_integer(0, std::nullopt,
                                       "从 0 开始的字节位置，不能位于 UTF-8 字符或 CRLF 内部；优先使用 next_byte_offset")},
                       {"max_lines", paging_integer(1, 2000, "单页文本行或行片段数")},
                       {"max_bytes", paging_integer(4, 262144, "单页文本原始字节数")},
                       {"offset", paging_integer(0, std::nullopt, "仅目录：从 0 开始的目录条目位置")},
                       {"limit", paging_integer(1, 2000, "仅目录：单页条目数")}}),
        0};
  }
  ToolDefinition mcp_definition() const override {
    return {"read_file", "读取受管理文本文件，返回行号，最多2000行/256KiB", object_schema({{"path", kPathProperty}}),
            kReadOnlyEffect};
  }
  Result<ToolPreview> preview(const ToolContext& context, const nlohmann::json& arguments) const override {
    if (!agent_form(context)) return ToolPreview{arguments, kReadOnlyEffect};
    return preview_agent_path(context, arguments);
  }
  Result<nlohmann::json> execute(const ToolContext& context, const nlohmann::json& arguments,
                                 const ToolPreview&) const override {
    return run_path_tool(context, arguments, file_reads::read_file_command,
                         [&](const file_reads::ReadablePathResolver& resolve) -> Result<nlohmann::json> {
                           auto request = file_reads::agent_path_request_from_value(arguments);
                           if (!request) return fail(AppError::invalid("文件读取参数无效: " + request.error().text()));
                           auto read = file_reads::read_agent_path(resolve, *request, context.cancel);
                           if (!read) return fail(std::move(read.error()));
                           // Unlike read_dir there is no second shape to choose: whatever was read
                           // goes through this one writer.
                           return as_value(file_reads::write_agent_path_read(*read));
                         });
  }
};

}  // namespace

// Asks the resolvers from narrow to wide and stops at the first that accepts the path.
Result<ToolPreview> preview_agent_path(const ToolContext& context, const nlohmann::json& arguments) {
  if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string()) {
    return ToolPreview{arguments, kReadOnlyEffect};  // the execution reports the argument error
  }
  const std::string requested = arguments["path"].get<std::string>();
  // A refusal by managed_paths is not an error here; it only means the wider resolver is asked
  // next. The same happens when managed_paths is not set, so the path then counts as outside.
  if (context.services.managed_paths && context.services.managed_paths(requested))
    return ToolPreview{arguments, kReadOnlyEffect};
  if (!context.services.any_local_path) return fail(AppError::other("path resolver missing"));
  auto resolved = context.services.any_local_path(requested);
  if (!resolved) return fail(std::move(resolved.error()));
  // The payload is a copy, so the caller's arguments stay as they were. The assignment replaces
  // any resolved_path they already carried, so the path shown is the resolver's.
  nlohmann::json payload = arguments;
  payload["resolved_path"] = *resolved;
  return ToolPreview{std::move(payload), kOutsidePathEffect};
}

std::shared_ptr<const AgentTool> make_read_dir_tool() { return std::make_shared<ReadDirTool>(); }
std::shared_ptr<const AgentTool> make_read_file_tool() { return std::make_shared<ReadFileTool>(); }

}  // namespace vlm::agent
