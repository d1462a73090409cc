/*
 * Turns a list of source and destination pairs into a map keyed by destination, or refuses the
 * list at the first problem. Tests on the list as a whole (not empty, one pair for a single file,
 * size) run before the loop over the pairs. There an archive source is looked up in the member
 * set, while a single file must carry the entry's own name and then goes through the native-name
 * test. The map is returned only after the last pair has passed, so a caller gets no partial
 * result.
 */
#include "mods/install_library/reviewed_mappings.hpp"

#include <set>

#include "core/util/ascii_text.hpp"
#include "core/util/utf8.hpp"
#include "games/adapters/validate.hpp"
#include "mods/install_library/payload_kind.hpp"

namespace vlm::install_library {

namespace {

constexpr std::uint64_t kMappingBudgetBytes = 64ull * 1024 * 1024;
// Charged on top of the path bytes, so that many short pairs also use up the budget: at 128 bytes
// each, no more than 524288 pairs fit in 64 MiB.
constexpr std::uint64_t kMappingOverheadBytes = 128;
constexpr std::size_t kMaxExtensionBytes = 16;
constexpr std::string_view kNativeExtensions[] = {"exe", "dll", "asi", "so", "dylib"};
constexpr std::string_view kNoMappingText = "必须提供至少一条审核过的文件映射";
constexpr std::string_view kSingleFileCountText = "单文件安装必须只映射原始文件名一次";
constexpr std::string_view kBudgetText = "安装文件映射超过元数据预算";
constexpr std::string_view kNoMemberPrefix = "归档无此文件: ";
constexpr std::string_view kSingleFileSourceText = "单文件映射来源必须为模组库原始文件名";
constexpr std::string_view kRepeatText = "文件映射含重复源或目标";

Status check_budget(const std::vector<records::ManualMapping>& mappings, const std::stop_token& cancel) {
  std::uint64_t total = 0;
  for (const auto& mapping : mappings) {
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    const std::uint64_t cost = mapping.source.size() + mapping.destination.size() + kMappingOverheadBytes;
    // The first test keeps the subtraction from wrapping below zero, and comparing with the
    // remainder avoids overflow in the sum. A 20-byte source with a 30-byte destination costs 178.
    if (cost > kMappingBudgetBytes || total > kMappingBudgetBytes - cost) {
      return fail(AppError::invalid(std::string(kBudgetText)));
    }
    total += cost;
  }
  return {};
}

}  // namespace

Result<CheckedMappings> validate_reviewed_mappings(const LibraryInstallEntry& entry, bool archive_source,
                                                   const std::optional<installs::MemberPaths>& members,
                                                   const std::vector<records::ManualMapping>& mappings,
                                                   std::stop_token cancel) {
  if (mappings.empty()) return fail(AppError::invalid(std::string(kNoMappingText)));
  if (!archive_source && mappings.size() != 1) return fail(AppError::invalid(std::string(kSingleFileCountText)));
  if (auto ok = check_budget(mappings, cancel); !ok) return fail(std::move(ok.error()));
  CheckedMappings checked;
  // The map catches repeated destinations only, so sources need a set of their own. Both compare
  // byte for byte.
  std::set<std::string, std::less<>> sources;
  for (const auto& mapping : mappings) {
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    if (auto ok = adapters::validate_package_relative_path(mapping.source, false); !ok) return fail(std::move(ok.error()));
    if (auto ok = adapters::validate_package_relative_path(mapping.destination, false); !ok) {
      return fail(std::move(ok.error()));
    }
    if (archive_source) {
      // An absent member set counts as an empty one, so an archive source is then refused.
      if (!members || !members->contains(mapping.source)) {
        return fail(AppError::invalid(std::string(kNoMemberPrefix) + mapping.source));
      }
    } else {
      if (mapping.source != entry.filename) return fail(AppError::invalid(std::string(kSingleFileSourceText)));
      if (auto ok = refuse_archive_as_native_file(entry, mapping.destination); !ok) return fail(std::move(ok.error()));
    }
    if (!sources.insert(mapping.source).second || !checked.emplace(mapping.destination, mapping.source).second) {
      return fail(AppError::invalid(std::string(kRepeatText)));
    }
  }
  return checked;
}

Status refuse_archive_as_native_file(const LibraryInstallEntry& entry, std::string_view destination) {
  const auto slash = destination.find_last_of('/');
  const auto name = slash == std::string_view::npos ? destination : destination.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  // The last dot of the last segment decides: "bin/Tool.v2.EXE" gives "EXE", which is folded to
  // "exe" below.
  const auto extension = name.substr(dot + 1);
  if (!util::is_valid_utf8(extension) || extension.size() >= kMaxExtensionBytes) return {};
  const std::string lower = util::ascii_lowercase(extension);
  bool native = false;
  for (const auto candidate : kNativeExtensions) native = native || lower == candidate;
  if (!native) return {};
  // Asked last, because this test can fail and its error is passed on; other names never reach it.
  auto archive = is_library_payload_archive(entry);
  if (!archive) return fail(std::move(archive.error()));
  if (!*archive) return {};
  return fail(AppError::invalid("不能把整个归档 " + entry.filename + " 当作原生程序文件 " + std::string(destination) +
                                " 安装。请用 match_mod_install 查看成员，再用 sourceKind=archive 指定包内源文件。"));
}

}  // namespace vlm::install_library
