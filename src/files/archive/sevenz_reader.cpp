/*
 * Builds the catalogue of a 7z archive and refuses it when its declared layout, sizes or decoder
 * demands break a limit. The header is parsed through a source with its own budget and deadline,
 * then the pack ranges, entries and folders are checked from the header alone. Only after that are
 * folders decoded one by one through a second source over the same reader, each file going to the
 * catalogue's metadata check. Files without a folder follow, and the final totals must match the
 * header.
 */
#include "files/archive/sevenz_reader.hpp"

#include <optional>

#include "core/util/program_stop.hpp"
#include "files/archive/sevenz_format.hpp"

namespace vlm::archive {

namespace {

#ifdef VLM_TEST_BUILD
// Added to each elapsed time in test builds, so a test can pass the deadline without waiting.
std::chrono::seconds g_clock_skew{0};
#endif

std::chrono::steady_clock::duration elapsed_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
#ifdef VLM_TEST_BUILD
  d += g_clock_skew;
#endif
  return d;
}

AppError header_timeout() { return AppError::io("7z 归档头解析超时", "timed out"); }

// The header parse reads only through here: a 16 MiB budget and the deadline.
class HeaderSource final : public sevenz::Source {
 public:
  // Keeps a reference, so the reader must outlive this source.
  HeaderSource(BudgetedReader& reader, std::chrono::steady_clock::time_point start) : reader_(reader), start_(start) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // The deadline is tested only when a read starts; time spent between reads is caught after the
    // parse returns.
    if (elapsed_since(start_) > kSevenzHeaderDeadline) return fail(header_timeout());
    if (budget_ == 0 && !buffer.empty()) return fail(AppError::io("7z 归档头超过压缩元数据读取预算"));
    // A request larger than the remaining budget becomes a short read; the error above comes only
    // once nothing is left.
    if (buffer.size() > budget_) buffer = buffer.first(static_cast<std::size_t>(budget_));
    if (reader_.cancelled()) return fail(AppError::cancelled());
    // An offset equal to the length passes, as it is the end of the archive and not beyond it.
    if (offset > reader_.length()) return fail(offset_out_of_range_error());
    auto at = reader_.seek(BudgetedReader::From::Start, static_cast<std::int64_t>(offset));
    if (!at) return fail(at.error());
    auto n = reader_.read(buffer);
    if (!n) return n;
    // Charges the bytes actually read, not the bytes asked for.
    budget_ -= *n;
    return n;
  }
  std::uint64_t length() const override { return reader_.length(); }

 private:
  BudgetedReader& reader_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t budget_ = kSevenzHeaderBudget;
};

// Folder data is read without the header's byte budget or deadline, which would otherwise cut off
// large archives.
class DataSource final : public sevenz::Source {
 public:
  explicit DataSource(BudgetedReader& reader) : reader_(reader) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    auto at = reader_.seek(BudgetedReader::From::Start, static_cast<std::int64_t>(offset));
    if (!at) return fail(at.error());
    return reader_.read(buffer);
  }
  std::uint64_t length() const override { return reader_.length(); }

 private:
  BudgetedReader& reader_;
};

std::string text_of(const AppError& e) { return e.text().empty() ? e.display() : e.text(); }

Result<ArchiveEntry> convert_entry(const sevenz::File& file) {
  if (file.is_anti) return fail(AppError::unsafe_archive("7z 链接、设备或删除条目被拒绝: " + file.name));
  if (file.attributes) {
    const std::uint32_t attrs = *file.attributes;
    // 0x400 is the Windows reparse point attribute and 0x40 the device attribute.
    if ((attrs & 0x400) != 0 || (attrs & 0x40) != 0) {
      return fail(AppError::unsafe_archive("7z 链接、设备或删除条目被拒绝: " + file.name));
    }
    // The high 16 bits carry the Unix mode. The masks leave out the one type bit allowed: 0x4000
    // for a directory, 0x8000 for a regular file. A symlink, 0xA000, listed as a file gives 0xA000
    // & 0x7000 = 0x2000 and is refused; a mode of 0 passes.
    const std::uint32_t mode = attrs >> 16;
    if ((mode & (file.is_dir ? 0xB000u : 0x7000u)) != 0) {
      return fail(AppError::unsafe_archive(std::string(kSpecialEntry) + file.name));
    }
  }
  return ArchiveEntry{file.name, file.size, file.compressed_size, file.is_dir};
}

}  // namespace

#ifdef VLM_TEST_BUILD
// The skew stays in force until it is set again, so a test has to put it back to zero.
void set_sevenz_clock_skew_for_tests(std::chrono::seconds skew) { g_clock_skew = skew; }
#endif

Status read_7z_catalog(BudgetedReader& reader, std::uint64_t length, ArchiveCatalog& catalog) {
  const auto start = std::chrono::steady_clock::now();
  HeaderSource header_source(reader, start);
  auto model = sevenz::parse(header_source);
  // Tested before the parse result, so a late parse gets the same refusal whether it failed or
  // succeeded.
  if (elapsed_since(start) > kSevenzHeaderDeadline) return fail(AppError::unsafe_archive("7z 归档头解析超时"));
  if (!model) {
    if (model.error().kind() == ErrorKind::Cancelled) return fail(model.error());
    return fail(AppError::unsafe_archive("7z 头或字典超出解析能力: " + text_of(model.error())));
  }

  std::uint64_t end = 0;
  // Pack positions count from the end of the 32-byte signature header. With pack_pos 0, sizes 100
  // and 50 and a length of 181, end goes 32, 132, 182 and the archive is refused.
  if (__builtin_add_overflow(model->pack_pos, 32, &end)) end = ~std::uint64_t{0};
  for (auto size : model->pack_sizes) {
    if (__builtin_add_overflow(end, size, &end) || end > length) {
      return fail(AppError::unsafe_archive("7z 压缩流位于归档范围之外"));
    }
  }
  if (!model->pack_sizes.empty() && end > length) return fail(AppError::unsafe_archive("7z 压缩流位于归档范围之外"));

  // Kept in header order, so converted[i] describes model->files[i]; the last loop relies on this.
  std::vector<ArchiveEntry> converted;
  converted.reserve(model->files.size());
  for (const auto& file : model->files) {
    auto entry = convert_entry(file);
    if (!entry) return fail(entry.error());
    converted.push_back(std::move(*entry));
  }
  // Declared sizes are summed before any decoding, so an oversized claim costs no decompression.
  std::uint64_t running = 0;
  for (const auto& entry : converted) {
    if (auto s = check_entry_path_depth(entry); !s) return s;
    if (__builtin_add_overflow(running, entry.size, &running))
      return fail(AppError::unsafe_archive(std::string(kSizeOverflow)));
    if (running > catalog.budget.disk_budget) return fail(AppError::unsafe_archive(std::string(kDeclaredOverDisk)));
  }

  std::uint64_t folders_total = 0;
  // Memory-heavy coders per folder, used here as a limit and later to divide the decoding memory.
  std::vector<std::size_t> heavy(model->folders.size(), 0);
  for (std::size_t f = 0; f < model->folders.size(); ++f) {
    const auto& folder = model->folders[f];
    for (const auto& coder : folder.coders) heavy[f] += sevenz::is_memory_heavy(coder.method) ? 1 : 0;
    if (folder.coders.size() > kSevenzMaxCoders) {
      return fail(AppError::unsafe_archive("不支持具有额外解压工作量的 7z 编码结构"));
    }
    const std::uint64_t final_size = folder.final_unpack_size();
    // No coder output may exceed the folder's final size. A folder ending in 100 bytes with a
    // 5000-byte intermediate stream would hide work that the file sizes don't show.
    for (std::size_t i = 0; i < folder.coders.size() && i < folder.unpack_sizes.size(); ++i) {
      if (folder.unpack_sizes[i] > final_size) {
        return fail(AppError::unsafe_archive("不支持具有额外解压工作量的 7z 编码结构"));
      }
    }
    if (heavy[f] > kSevenzMaxHeavyCoders) return fail(AppError::unsafe_archive("7z 解码器组合超过内存预算"));
    if (__builtin_add_overflow(folders_total, final_size, &folders_total)) {
      return fail(AppError::unsafe_archive("7z 解压流大小溢出"));
    }
  }
  std::uint64_t files_total = 0;
  for (const auto& entry : converted) {
    if (__builtin_add_overflow(files_total, entry.size, &files_total)) {
      return fail(AppError::unsafe_archive("7z 文件大小溢出"));
    }
  }
  // Both sums come from the header; equality means no decoded bytes go unclaimed by a file and no
  // file claims more.
  if (files_total != folders_total) return fail(AppError::unsafe_archive("7z 解压流大小与文件大小不符"));

  reserve_index_records(catalog, converted.size());
  DataSource data(reader);
  for (std::size_t f = 0; f < model->folders.size(); ++f) {
    if (util::job_stopping(catalog.cancel)) return fail(AppError::cancelled());
    // Heavy coders of one folder share the memory, so two get half each; the floor of 1 avoids
    // dividing by zero for folders with none.
    const std::uint64_t limit = kSevenzFolderMemoryKib / std::max<std::size_t>(1, heavy[f]);
    // Holds the visitor's real refusal, since decode_folder is handed only a placeholder error.
    std::optional<AppError> saved;
    auto decoded = sevenz::decode_folder(*model, f, data, limit, [&](const sevenz::File& file, ByteReader& bytes) -> Status {
      auto entry = convert_entry(file);
      Status s = entry ? check_metadata_budget(catalog, *entry, bytes) : Status(fail(entry.error()));
      if (!s) {
        saved = s.error();
        return fail(AppError::io("entry rejected"));
      }
      return {};
    });
    // Must come before the decoded check, or the refusal would be reported as a decoding failure.
    if (saved) return fail(*saved);
    if (!decoded) {
      if (decoded.error().kind() == ErrorKind::Cancelled) return fail(decoded.error());
      return fail(AppError::unsafe_archive("7z 解码或字典限制: " + text_of(decoded.error())));
    }
  }
  // Files without a folder have no data to decode, so they get the same metadata check with an
  // empty reader.
  for (std::size_t i = 0; i < model->files.size(); ++i) {
    if (model->files[i].folder) continue;
    EmptyReader none;
    if (auto s = check_metadata_budget(catalog, converted[i], none); !s) return s;
  }
  // Compares the catalogue's own totals with this one archive, so it has to arrive without earlier
  // entries or unpacked bytes.
  if (catalog.budget.unpacked_total != folders_total || catalog.entries.size() != model->files.size()) {
    return fail(AppError::unsafe_archive("7z 实际条目清单与声明不符"));
  }
  return {};
}

}  // namespace vlm::archive
