/*
 * Provides one tool that tells where finished downloads are picked up and one that files such an
 * archive in the mod library. Filing goes through the same preparation twice: it reads the
 * arguments, settles the game, finds the folders and verifies the file. The preview keeps the
 * resulting details for approval. The execution prepares afresh, requires equal details, confirms
 * the file once more and hands its open descriptor to the library import under the global state
 * lock. Only the approved preview links the two passes.
 */
#include "agent/received_download/received_download.hpp"

#include <nlohmann/json.hpp>

#include "agent/received_download/received_args.hpp"
#include "agent/received_download/received_file.hpp"
#include "agent/workspace/workspace.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/logging/guarded.hpp"
#include "core/paths/paths.hpp"
#include "mods/library/entry_form.hpp"
#include "mods/library/ingest.hpp"
#include "records/file_identity_record.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

constexpr std::uint8_t kReadOnlyClass = kReadOnlyEffect;
constexpr std::uint8_t kReceiptClass = kDownloadEffect;

constexpr std::string_view kListFoldersName = "list_mod_receipt_folders";
constexpr std::string_view kFileReceivedName = "file_received_mod";
// Returned with every folder listing, so the model learns together with the folders what to do
// about a file stored elsewhere.
constexpr std::string_view kOutsideFoldersText = "使用桌面 Mods 页的文件选择器；不要把绝对路径传给 file_received_mod";
constexpr std::string_view kListFoldersDescription =
    "读取管理器下载收件目录 incoming 与原厂 Playwright 的输出目录 playwright（不可用时为 null）。可把 incoming "
    "作为第三方 MCP 的明确下载保存目录；只接受直接存放在目录里的已完成归档。其他目录中的文件请使用桌面 Mods 页的选择器。";
constexpr std::string_view kFileReceivedDescription =
    "将已下载完成的归档收入管理器 Mods，不会安装。RAR 仅支持非加密单卷归档。只传已登记游戏的 gameId 或准确的游戏名称 "
    "gameName（也可用于未登记游戏）。仅使用 list_mod_receipt_folders 中的 incoming 或原厂 Playwright "
    "输出目录；提供下载完成事件所报告的实际保存文件名（不是建议文件名，不含任何目录或 URL），仅从目录直属文件验证收件。"
    "其他保存位置须用桌面文件选择器，不能通过此工具导入。projectPage 仅为可选的公开项目网页（无凭据、查询参数或片段），"
    "不是下载 URL 或来源/版本证据。";

constexpr std::string_view kReceiptJobText = "下载收件任务未完成";

// The file and database work of one call; an exception escaping a library inside it ends the
// call as unfinished instead of ending the process.
template <typename F>
auto receipt_job(F&& body) -> decltype(body()) {
  return run_guarded_as("download receipt job", AppError::other(std::string(kReceiptJobText)), std::forward<F>(body));
}

Status check_caller(const ToolContext& context) {
  // Cancellation is asked first, so a stopped turn reports that even for a caller that would be
  // denied.
  if (context.cancel.stop_requested()) return fail(AppError::cancelled());
  // Both tools run this check in the preview and again in the execution, so a caller other than
  // the agent gets through neither.
  if (context.caller != ToolCaller::Agent) return fail(AppError::denied(std::string(kReceiptDesktopOnlyText)));
  return {};
}

mod_library::LibraryContext library_context(const ReceivedDownloadServices& services) {
  return mod_library::LibraryContext{services.db, services.roots};
}

std::string display_text(const std::filesystem::path& path) { return paths::display_path(path); }

class ListReceiptFoldersTool final : public AgentTool {
 public:
  explicit ListReceiptFoldersTool(ReceivedDownloadServices services) : services_(std::move(services)) {}

  ToolDefinition definition() const override {
    return ToolDefinition{std::string(kListFoldersName), std::string(kListFoldersDescription),
                          json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}},
                          kReadOnlyClass};
  }
  std::optional<std::string> normalize_arguments(std::string_view raw) const override {
    // Text that is not JSON and anything but an empty object become `null`, which check refuses
    // for not being an object. Turning them into `{}` would make a wrong call look like a valid
    // one.
    auto parsed = vlm::json::read_json_value(raw);
    return parsed && parsed->is_object() && parsed->empty() ? "{}" : "null";
  }
  Result<ToolPreview> preview(const ToolContext& context, const json& arguments) const override {
    if (auto ok = check(context, arguments); !ok) return fail(std::move(ok.error()));
    // The payload stays empty because the folders are looked up only in the execution, so the
    // preview holds no path that could go stale.
    return ToolPreview{json::object(), kReadOnlyClass};
  }
  Result<json> execute(const ToolContext& context, const json& arguments, const ToolPreview& /*preview*/) const override {
    return receipt_job([&]() -> Result<json> {
      // Checked again because the turn may have been cancelled since the preview.
      if (auto ok = check(context, arguments); !ok) return fail(std::move(ok.error()));
      auto folders = find_receipt_folders(library_context(services_));
      if (!folders) return fail(std::move(folders.error()));
      return json{{"incoming", display_text(folders->incoming)},
                  {"outsideFolders", kOutsideFoldersText},
                  {"playwright", folders->playwright ? json(display_text(*folders->playwright)) : json()}};
    });
  }

 private:
  static Status check(const ToolContext& context, const json& arguments) {
    if (auto ok = check_caller(context); !ok) return ok;
    if (!arguments.is_object() || !arguments.empty()) return fail(AppError::invalid(std::string(kReceiptFoldersArgsText)));
    return {};
  }
  ReceivedDownloadServices services_;
};

// What one preview or execution found: the verified file and the details the user approves.
struct PreparedReceipt {
  ReceivedArgs args;
  TargetGame game;
  VerifiedReceipt receipt;
  // Built from the three fields above; this is the preview's payload and the value the execution
  // compares.
  json details;
};

// Every value placed here takes part in the comparison at execution, so it must come out the same
// for an unchanged file, game and arguments. A value that differs from call to call, such as the
// current time, would make every execution end as changed.
json receipt_details(const ReceivedArgs& args, const TargetGame& game, const VerifiedReceipt& receipt) {
  return json{{"filename", args.filename},
              {"gameId", game.id ? json(*game.id) : json()},
              {"gameName", game.name},
              {"modName", args.mod_name.value_or(args.filename)},
              {"projectPage", args.project_page ? json(*args.project_page) : json()},
              {"receiptFolder", receipt_folder_name(receipt.folder)},
              {"sourceFingerprint",
               {{"identity", vlm::json::to_value(records::to_identity_record(receipt.identity))},
                {"sha256", receipt.sha256},
                {"size", receipt.size}}},
              {"sourcePath", display_text(receipt.path)},
              {"warnings", json::array({kReceiptWarningHash, kReceiptWarningArchiveOnly})}};
}

class FileReceivedModTool final : public AgentTool {
 public:
  explicit FileReceivedModTool(ReceivedDownloadServices services) : services_(std::move(services)) {}

  ToolDefinition definition() const override {
    json properties = json::object();
    // Schema lengths count characters, while read_received_args measures names and the page in
    // bytes. A mod name of 200 three-byte characters fits the schema, but its 600 bytes are over
    // the limit of 512.
    properties["gameId"] = {{"type", "string"}, {"minLength", 1}, {"maxLength", 512}};
    properties["gameName"] = {{"type", "string"}, {"minLength", 1}};
    properties["filename"] = {{"type", "string"}, {"minLength", 1}, {"maxLength", 180}};
    properties["modName"] = {{"type", "string"}, {"minLength", 1}, {"maxLength", 512}};
    properties["projectPage"] = {{"type", "string"}, {"minLength", 1}, {"maxLength", 2048}};
    return ToolDefinition{std::string(kFileReceivedName), std::string(kFileReceivedDescription),
                          json{{"type", "object"},
                               {"properties", std::move(properties)},
                               {"required", json::array({"filename"})},
                               {"oneOf", json::array({json{{"required", json::array({"gameId"})}},
                                                      json{{"required", json::array({"gameName"})}}})},
                               {"additionalProperties", false}},
                          kReceiptClass};
  }
  std::optional<std::string> normalize_arguments(std::string_view raw) const override {
    auto parsed = vlm::json::read_json_value(raw);
    // Unreadable or refused arguments become `{}`. That has no file name, so read_received_args
    // refuses it again and the preview ends in an error.
    if (!parsed) return "{}";
    auto args = read_received_args(*parsed);
    if (!args) return "{}";
    // Accepted arguments get one settled form: names trimmed, the page normalised, null fields
    // left out and the keys in fixed order.
    return received_args_text(*args);
  }
  Result<ToolPreview> preview(const ToolContext& context, const json& arguments) const override {
    return receipt_job([&]() -> Result<ToolPreview> {
      auto prepared = prepare(context, arguments);
      if (!prepared) return fail(std::move(prepared.error()));
      // Only the details leave this call. The verified receipt with its open descriptor ends here,
      // so the execution has to find and open the file itself.
      return ToolPreview{std::move(prepared->details), kReceiptClass};
    });
  }
  Result<json> execute(const ToolContext& context, const json& arguments, const ToolPreview& approved) const override {
    return receipt_job([&]() -> Result<json> {
      // The caller and the arguments are checked before the approval, so cancellation or a bad
      // argument is reported as itself and not as a changed file. prepare repeats both checks.
      if (auto ok = check_caller(context); !ok) return fail(std::move(ok.error()));
      if (auto args = read_received_args(arguments); !args) return fail(std::move(args.error()));
      const auto changed = [] { return fail(AppError::conflict(std::string(kReceiptChangedText))); };
      // Previews made above carry the receipt class and no plan id, so anything else is not an
      // approval of this tool.
      if (approved.plan_id || approved.effect != kReceiptClass) return changed();
      // Everything is found and verified again; only the very file the user saw is filed.
      auto prepared = prepare(context, arguments);
      if (!prepared) return fail(std::move(prepared.error()));
      // The details are compared as a whole: a file grown from 1000 to 1001 bytes, or a registered
      // game renamed since the preview, ends in a conflict and nothing is filed.
      if (prepared->details != approved.payload) return changed();
      const auto& receipt = prepared->receipt;
      // The same fallback as in receipt_details, so the name filed is the name approved.
      const std::string mod_name = prepared->args.mod_name.value_or(prepared->args.filename);
      // Equal game, folder, names, page and content give the same identity on every call; another
      // project page for the same file gives a different one.
      const std::string identity = receipt_identity(prepared->game, receipt_folder_name(receipt.folder),
                                                    prepared->args.filename, mod_name, prepared->args.project_page,
                                                    receipt.sha256);
      // Has to stay above the move below, which takes the descriptor out of the receipt checked
      // here.
      if (auto same = reconfirm_receipt(receipt); !same) return fail(std::move(same.error()));
      mod_library::SourceHandle source;
      // Only the descriptor is moved out. `receipt` still refers to the same object, and its
      // identity, path, hash and size are read afterwards.
      source.fd = std::move(prepared->receipt.fd);
      source.saved_identity = receipt.identity;
      source.stop = context.cancel;
      const mod_library::ReceivedDownload received{identity, receipt.path, prepared->args.filename, receipt.sha256,
                                                   static_cast<std::int64_t>(receipt.size)};
      // Taken after the verification, so reading the archive there does not hold up others waiting
      // for this lock. `files` lives until the job returns and so covers the whole import; the
      // stop token is passed along for the wait.
      auto files = storage_location::lock_global_state(context.cancel);
      if (!files) return fail(std::move(files.error()));
      auto entry = mod_library::import_download_to_library(library_context(services_), received, prepared->game.name,
                                                           prepared->game.id, std::move(source), mod_name,
                                                           prepared->args.project_page);
      if (!entry) return fail(std::move(entry.error()));
      return mod_library::serialize_download_record(*entry);
    });
  }

 private:
  Result<PreparedReceipt> prepare(const ToolContext& context, const json& arguments) const {
    if (auto ok = check_caller(context); !ok) return fail(std::move(ok.error()));
    auto args = read_received_args(arguments);
    if (!args) return fail(std::move(args.error()));
    // The calling conversation's workspace decides which games the arguments may name, so it is
    // loaded before the game is resolved.
    auto workspace = load_conversation_workspace(services_.db, context.caller_id);
    if (!workspace) return fail(std::move(workspace.error()));
    auto game = resolve_received_target_game(services_.db, *args, *workspace);
    if (!game) return fail(std::move(game.error()));
    auto folders = find_receipt_folders(library_context(services_));
    if (!folders) return fail(std::move(folders.error()));
    // The arguments passed the ending check, so the name declares a kind.
    const auto kind = received_archive_kind(args->filename).value_or(sources::WebArchiveKind::Zip);
    // The kind comes from the name alone, so `pack.mrpack` is verified as a ZIP. This step comes
    // last, after the arguments, the game and the folders have passed.
    auto receipt = locate_and_verify_receipt(*folders, args->filename, kind, context.cancel);
    if (!receipt) return fail(std::move(receipt.error()));
    // Must be built before the return below, which moves the arguments, the game and the receipt
    // away.
    json details = receipt_details(*args, *game, *receipt);
    return PreparedReceipt{std::move(*args), std::move(*game), std::move(*receipt), std::move(details)};
  }

  ReceivedDownloadServices services_;
};

}  // namespace

std::vector<std::shared_ptr<const AgentTool>> make_received_download_tools(const ReceivedDownloadServices& services) {
  // Each tool takes its own copy of the services, so neither depends on the caller's object
  // staying alive.
  return {std::make_shared<const ListReceiptFoldersTool>(services), std::make_shared<const FileReceivedModTool>(services)};
}

Status register_received_download_tools(ToolRegistry& registry, const ReceivedDownloadServices& services) {
  return register_agent_tools(registry, make_received_download_tools(services));
}

}  // namespace vlm::agent
