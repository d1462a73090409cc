// The Fabric loader log analysis over arbitrary lines: the input is split at line feeds, every
// line is collected in order (a leading byte 0x01 marks a line the reader cut), then analysed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mods/diagnostics_fabric/fabric_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vlm::diagnostics::FabricLineCollector collector;
  std::uint64_t number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool cut = !line.empty() && line.front() == '\x01';
    if (cut) line.remove_prefix(1);
    vlm::diagnostics::collect_fabric_line(collector, {++number, std::string(line), cut});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // What the analysis hands on must hold what the summary and the mods folder check rely on.
  const auto require = [](bool condition) {
    if (!condition) std::abort();
  };
  require(collector.retained.size() <= 4 + 4097 + 64);
  vlm::diagnostics::FileRecord record;
  const auto analysis = vlm::diagnostics::parse_fabric_log(collector.retained, record);
  require(analysis.startup.mods.size() <= vlm::diagnostics::kMaxFabricMods);
  require(analysis.findings.size() <= vlm::diagnostics::kMaxFabricFindings);
  require(analysis.findings.empty() || analysis.failure_line.has_value());
  for (const auto& mod : analysis.startup.mods) {
    require(vlm::diagnostics::is_fabric_mod_id(mod.id) && vlm::diagnostics::is_version_token(mod.version));
  }
  return 0;
}
