/*
 * Builds the fixed statements and the bare summary of a page, and turns both report types into
 * JSON. The text and the value form go through the same json::write call, so they agree in keys
 * and order.
 */
#include "mods/diagnostics/report.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/paths/paths.hpp"

namespace vlm::diagnostics {

std::vector<std::string> report_limitations(bool adapter_version_differs) {
  std::vector<std::string> out = {
      "逐页读取适配包声明的日志和顺序文件，不递归日志子目录；续页期间文件变化会停止读取该文件。",
      "证据仅代表当前读取范围，缺少日志不证明缺少加载器；不会执行游戏、加载器、排序器或修复。",
  };
  if (adapter_version_differs) out.emplace_back("登记的适配包版本与当前版本不同；目录解释可能已变化。");
  return out;
}

DiagnosticSummary summary_of_reading(LogReport page) {
  DiagnosticSummary summary;
  summary.game_id = page.game_id;
  for (const auto& file : page.files) {
    // Copied before the move below empties the page. If several files carry a section, the last
    // one stays.
    if (file.bethesda) summary.bethesda_plugins = file.bethesda;
  }
  summary.logs = std::move(page);
  return summary;
}

std::string record_path_text(const std::filesystem::path& path) {
  return paths::validate_windows_path_text(std::string_view(path.native()));
}

std::string write_log_report(const LogReport& report) { return json::write(report); }
std::string write_summary(const DiagnosticSummary& summary) { return json::write(summary); }
nlohmann::ordered_json log_report_value(const LogReport& report) {
  return nlohmann::ordered_json::parse(json::write(report));
}
nlohmann::ordered_json summary_value(const DiagnosticSummary& summary) {
  return nlohmann::ordered_json::parse(json::write(summary));
}

}  // namespace vlm::diagnostics
