/*
 * Downloads one archive from a web link and imports it into the library. prepare_web_download
 * turns the arguments into a checked link, a classification and the preview JSON. Both preview and
 * execute call it, and execute goes on only if its fresh result equals the preview it was handed;
 * then it transfers the file, ingests it and returns the import as JSON.
 * canonicalize_web_download_args reuses the argument and link checks to give calls that mean the
 * same one text.
 */
#include "agent/web_tools/web_download_tool.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "agent/source_tools/download_target.hpp"
#include "agent/source_tools/results.hpp"
#include "core/json/value.hpp"
#include "core/logging/guarded.hpp"
#include "core/util/text_codec.hpp"
#include "core/util/utf8.hpp"
#include "web/download/engine.hpp"
#include "web/download_tasks/classification.hpp"
#include "web/download_tasks/download_commands.hpp"
#include "web/download_tasks/tool_schemas.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

constexpr std::uint8_t kWebDownloadEffect = download_tasks::kWebDownloadEffectClass;
static_assert(kWebDownloadEffect == kDownloadEffect, "the web layer declares the download tool's class as its byte");
constexpr std::size_t kMaxLinkBytes = 2048;
// A closed set: read_transfer refuses other keys. A key added here also needs its own branch in
// that function's slot choice.
constexpr std::array kTransferKeys = {std::string_view("url"), std::string_view("gameId"), std::string_view("gameName"),
                                      std::string_view("author"), std::string_view("projectPage")};

constexpr std::string_view kSizePolicyText = "按实际可用磁盘空间执行，未声明大小的响应使用较小预算";
constexpr std::string_view kRedirectsText = "允许经逐跳公网校验的 HTTPS 重定向，最终下载主机可能不同";
constexpr std::string_view kNoSourceWarning = "未绑定来源、项目或版本；下载后须检查归档内容";
constexpr std::string_view kDownloadOnlyWarning = "本次只下载，不解压、不安装";

// The url is still the text as given, not yet checked as a link. Classification fields that were
// absent or null stay unset.
struct Transfer {
  std::string url;
  records::ClassificationInput classification;
};

struct WebLink {
  std::string url;  // normalised
  std::string filename;
  sources::WebArchiveKind kind = sources::WebArchiveKind::Zip;
};

// Each failure in read_transfer gives this one error, so the caller learns that the arguments are
// wrong but not which field.
AppError arguments_error() { return AppError::invalid(std::string(kWebDownloadArgsText)); }

// The arguments as Transfer with the classification's field rules checked.
Result<Transfer> read_transfer(const json& arguments) {
  if (!arguments.is_object()) return fail(arguments_error());
  Transfer transfer;
  bool has_url = false;
  for (const auto& [key, value] : arguments.items()) {
    // An unknown key fails the call, so a misspelt "gameID" is reported and does not quietly lose
    // the game.
    if (std::ranges::find(kTransferKeys, key) == kTransferKeys.end()) return fail(arguments_error());
    if (key == "url") {
      if (!value.is_string()) return fail(arguments_error());
      transfer.url = value.get<std::string>();
      has_url = true;
      continue;
    }
    // Null counts as absent for the optional fields. The url gets no such leave, since its branch
    // above accepts only a string.
    if (value.is_null()) continue;
    if (!value.is_string()) return fail(arguments_error());
    auto& input = transfer.classification;
    // The last arm takes project_page without testing the key, which holds because the
    // kTransferKeys check and the url branch have left no other.
    auto& slot = key == "gameId"     ? input.game_id
                 : key == "gameName" ? input.game_name
                 : key == "author"   ? input.author
                                     : input.project_page;
    slot = value.get<std::string>();
  }
  // This tests presence, not content: an empty url string passes and is left to check_web_link.
  if (!has_url) return fail(arguments_error());
  if (!download_tasks::validate_classification_input(transfer.classification)) return fail(arguments_error());
  return transfer;
}

Result<WebLink> check_web_link(std::string_view text) {
  // The length is tested first, so overlong text is neither scanned nor parsed.
  if (text.size() > kMaxLinkBytes || !sources::is_clean_url_text(text)) {
    return fail(AppError::invalid(std::string(kWebLinkFormatText)));
  }
  auto parsed = sources::validate_web_download_url(text);
  if (!parsed) return fail(std::move(parsed.error()));
  WebLink link{parsed->href(), {}, {}};
  // The limit is applied again because the normalised link need not be as long as the text given,
  // and it is the normalised form that is shown and fetched.
  if (parsed->query() || link.url.size() > kMaxLinkBytes) return fail(AppError::denied(std::string(kWebLinkQueryText)));
  const std::string path = parsed->pathname();
  // The split below relies on a slash: without one, rfind returns npos, npos + 1 wraps to 0 and
  // the whole path would pass as the file name.
  if (!path.starts_with('/')) return fail(AppError::invalid(std::string(kWebLinkNoFileText)));
  // An empty last segment ("https://host/dir/") names no file; the file-name check says so.
  const std::string_view segment = std::string_view(path).substr(path.rfind('/') + 1);
  // For the path /files/My%20Mod.zip the last slash is at 6, the segment is My%20Mod.zip and the
  // name becomes "My Mod.zip". Decoding after the split keeps an encoded slash from acting as a
  // path separator.
  link.filename = util::percent_decode(segment);
  // Decoding can produce any byte, for example %FF gives one that is not UTF-8. The name goes into
  // the preview JSON, whose default dump throws on such text.
  if (!util::is_valid_utf8(link.filename)) return fail(AppError::invalid(std::string(kWebFileNameUtf8Text)));
  auto kind = sources::check_web_archive_file_name(link.filename);
  if (!kind) return fail(std::move(kind.error()));
  link.kind = *kind;
  return link;
}

// The preview is built from the other two members and fixed texts, so the same link and the same
// resolved game give equal JSON. The comparison in execute depends on that.
struct PreparedWebDownload {
  WebLink link;
  records::NativeDownloadIntent classification;
  json preview;
};

// All four keys are written, with null for an unset optional, so the reader of the preview also
// sees which details are missing.
json classification_json(const records::NativeDownloadIntent& classification) {
  const auto text_or_null = [](const std::optional<std::string>& text) { return text ? json(*text) : json(); };
  return json{{"gameId", text_or_null(classification.game_id)},
              {"gameName", classification.game_name},
              {"author", text_or_null(classification.author_hint)},
              {"projectPage", text_or_null(classification.project_page)}};
}

// The cheap tests come first: a cancelled call or a caller other than Agent is turned away before
// the arguments are read or the database is used.
Result<PreparedWebDownload> prepare_web_download(const db::ManagerDb& db, const ToolContext& context,
                                                 const json& arguments) {
  if (context.cancel.stop_requested()) return fail(AppError::cancelled());
  if (context.caller != ToolCaller::Agent) return fail(AppError::denied(std::string(kWebDownloadDesktopOnlyText)));
  auto transfer = read_transfer(arguments);
  if (!transfer) return fail(std::move(transfer.error()));
  auto link = check_web_link(transfer->url);
  if (!link) return fail(std::move(link.error()));
  auto classification = resolve_download_target_game(db, transfer->classification, context);
  if (!classification) return fail(std::move(classification.error()));
  // This takes the normalised link, so it must follow check_web_link. The preview shows its
  // result, not the classification as first resolved.
  auto intent = download_tasks::strip_download_url_page(std::move(*classification), link->url);
  json preview = {{"url", link->url},
                  {"filename", link->filename},
                  {"sizePolicy", kSizePolicyText},
                  {"destination", kModsDestination},
                  {"classification", classification_json(intent)},
                  {"redirects", kRedirectsText},
                  {"warnings", json::array({kNoSourceWarning, kDownloadOnlyWarning})}};
  // The members are moved only now that the preview has copied from them; building it later would
  // read moved-from strings.
  return PreparedWebDownload{std::move(*link), std::move(intent), std::move(preview)};
}

class WebDownloadTool final : public AgentTool {
 public:
  explicit WebDownloadTool(WebDownloadServices services) : services_(std::move(services)) {}

  ToolDefinition definition() const override {
    // definition has no way to return an error and parse throws on bad input, so parameters_json
    // must be valid JSON.
    const auto schema = download_tasks::build_web_download_schema();
    return ToolDefinition{schema.name, schema.description, json::parse(schema.parameters_json), kWebDownloadEffect};
  }

  Result<ToolPreview> preview(const ToolContext& context, const json& arguments) const override {
    // The lambda states its return type because fail(...) and ToolPreview are different types that
    // both have to convert to the Result.
    return run_guarded("download_web_mod preview", [&]() -> Result<ToolPreview> {
      auto prepared = prepare_web_download(services_.db, context, arguments);
      if (!prepared) return fail(std::move(prepared.error()));
      return ToolPreview{std::move(prepared->preview), kWebDownloadEffect};
    });
  }

  Result<json> execute(const ToolContext& context, const json& arguments, const ToolPreview& preview) const override {
    return run_guarded("download_web_mod", [&]() -> Result<json> {
      auto prepared = prepare_web_download(services_.db, context, arguments);
      if (!prepared) return fail(std::move(prepared.error()));
      // Only what the user saw is fetched: the same link, file name and game, computed anew.
      if (preview.plan_id || preview.effect != kWebDownloadEffect || preview.payload != prepared->preview) {
        // This tool's preview sets no plan_id, so one that is present cannot belong to it. A game
        // that resolves differently since the preview also ends here, before anything is
        // transferred.
        return fail(AppError::denied(std::string(kWebDownloadMismatchText)));
      }
      download::ProgressSink sink;
      // Without a progress callback the sink keeps its default value. The lambda holds its own
      // copy of the callback, so it does not refer back to the context.
      if (context.progress) {
        sink = std::make_shared<std::function<void(const download::DownloadProgress&)>>(
            [progress = context.progress](const download::DownloadProgress& update) {
              report_download_progress(progress, update);
            });
      }
      // The folder is resolved ahead of the transfer, so a failure here costs no download.
      auto root = download_tasks::resolve_downloads_dir(services_.roots, download_tasks::DownloadLimits{});
      if (!root) return fail(std::move(root.error()));
      download::DownloadTarget target;
      target.url = prepared->link.url;
      target.file_name = prepared->link.filename;
      target.notes = {std::string(kWebDownloadNote)};
      target.mode = download::DownloadMode::Web;
      target.archive_kind = prepared->link.kind;
      auto artifact = download::run_http_download(*root, target, sink, context.cancel);
      if (!artifact) return fail(std::move(artifact.error()));
      // The library provider may be unset, in which case the receipts get a null library.
      const download_tasks::ReceiptContext receipts{services_.roots, services_.db,
                                                    services_.library ? services_.library() : nullptr};
      // The import uses the classification that matched the preview, not the raw arguments.
      auto finished = download_tasks::ingest_downloaded_artifact(receipts, download_tasks::WebOrigin{prepared->link.url},
                                                                 *artifact, prepared->classification);
      if (!finished) return fail(std::move(finished.error()));
      return library_import_json(*finished);
    });
  }

 private:
  WebDownloadServices services_;
};

}  // namespace

// Arguments that fail any check all become "{}", so different malformed calls share one text. No
// context or database is involved: the classification fields are written as given, not resolved to
// a game.
std::string canonicalize_web_download_args(std::string_view arguments) {
  auto parsed = vlm::json::read_json_value(arguments);
  if (!parsed) return "{}";
  auto transfer = read_transfer(*parsed);
  if (!transfer) return "{}";
  auto link = check_web_link(transfer->url);
  if (!link) return "{}";
  // ordered_json keeps insertion order, so the text does not depend on the order of the incoming
  // keys. A null field and an absent one come out alike, both left out.
  nlohmann::ordered_json canonical = {{"url", link->url}};
  const auto& input = transfer->classification;
  if (input.game_id) canonical["gameId"] = *input.game_id;
  if (input.game_name) canonical["gameName"] = *input.game_name;
  if (input.author) canonical["author"] = *input.author;
  if (input.project_page) canonical["projectPage"] = *input.project_page;
  return canonical.dump();
}

std::shared_ptr<const AgentTool> make_web_download_tool(WebDownloadServices services) {
  return std::make_shared<const WebDownloadTool>(std::move(services));
}

// Registers a group of one, so a name that is already taken comes back as the conflict error of
// register_agent_tools.
Status register_web_download_tool(ToolRegistry& registry, WebDownloadServices services) {
  return register_agent_tools(registry, {make_web_download_tool(std::move(services))});
}

}  // namespace vlm::agent
