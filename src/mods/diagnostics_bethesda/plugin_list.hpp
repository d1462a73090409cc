// The Bethesda plugin list (Plugins.txt) of a diagnosis: its lines go into a scratch SQLite table
// while the list is read, then every enabled plugin's TES4 header is read (under the adapter's
// "data" root) and its masters are checked against the list and the Data folder, sixteen plugins
// per batch, each batch ending a page but the last. Reads only; the scratch database lives in a
// private temporary folder removed with it. Runs on the diagnosis worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/error/app_error.hpp"
#include "mods/diagnostics/diagnostic_paths.hpp"
#include "mods/diagnostics/log_reader.hpp"
#include "mods/diagnostics/report.hpp"

namespace vlm::diagnostics {

inline constexpr std::size_t kPluginBatchSize = 16;
inline constexpr std::string_view kPluginScopeNote =
    "只读取 Plugins.txt 中声明且启用的 Data/*.esp|*.esm|*.esl；不扫描归档、BSA/BA2、MO2/VFS 或其他目录。";

// One read of one list file: "plugins.sqlite" in its own temporary folder, the enabled-line
// counter and whether any line reached it cut short.
class PluginsScratch {
 public:
  static Result<PluginsScratch> open();
  PluginsScratch(PluginsScratch&&) noexcept;
  PluginsScratch& operator=(PluginsScratch&&) noexcept;
  ~PluginsScratch();

  // Parses one line of the list; an accepted one becomes a row. Database errors only.
  Status insert_row(const LineRecord& line);
  bool incomplete() const;

  struct State;

 private:
  explicit PluginsScratch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend Result<ReadAlong::Result> bethesda_load_order(PluginsScratch scratch, const DiagnosticRoots& roots,
                                                       const std::function<Result<std::filesystem::path>()>& data_root,
                                                       const std::string& list_file, std::stop_token stop,
                                                       const ReadAlong::Flush& flush);
};

// The check after the list was read; every batch but the last goes through `flush`. `data_root`
// resolves the adapter's install root "data"; `list_file` is the list's record path text.
Result<ReadAlong::Result> bethesda_load_order(PluginsScratch scratch, const DiagnosticRoots& roots,
                                              const std::function<Result<std::filesystem::path>()>& data_root,
                                              const std::string& list_file, std::stop_token stop,
                                              const ReadAlong::Flush& flush);

}  // namespace vlm::diagnostics
