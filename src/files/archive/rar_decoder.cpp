#include "files/archive/rar_decoder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/safe_fs/file_ops.hpp"
#include "files/archive/budgeted_reader.hpp"

namespace vlm::archive {

namespace {

#ifdef VLM_TEST_BUILD
std::optional<std::string> g_test_unar;
#endif

constexpr std::size_t kFeedChunk = 65'536;

constexpr std::string_view kCrcFailed = "RAR 条目 CRC32 校验失败";

AppError beyond_catalogue() { return AppError::unsafe_archive("7-Zip 输出超过已验证的归档大小"); }
AppError listing_differs() { return AppError::unsafe_archive("7-Zip 解压结果与预检的文件清单或 SHA-256 不符"); }

// The entry name as both sides can compare it: "/" for every "\", no trailing "/".
std::string comparable_name(std::string_view name) {
  std::string out = normalize_entry_path(name);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// libarchive's RAR 5 reader over the copy. Every byte it reads goes through the BudgetedReader,
// which checks the cancellation first; the time limit is checked beside it.
class LibarchiveMembers final : public DecodedMembers, private ByteReader {
 public:
  LibarchiveMembers(BudgetedReader reader, std::stop_token cancel, std::chrono::steady_clock::time_point deadline,
                    std::chrono::steady_clock::duration limit)
      : reader_(std::move(reader)), cancel_(std::move(cancel)), deadline_(deadline), limit_(limit),
        archive_(archive_read_new(), &archive_read_free), feed_(kFeedChunk) {}

  Status open() {
    if (!archive_) return fail(AppError::other("libarchive 无法初始化"));
    archive_read_support_format_rar5(archive_.get());
    archive_read_set_callback_data(archive_.get(), this);
    archive_read_set_read_callback(archive_.get(), &LibarchiveMembers::on_read);
    archive_read_set_skip_callback(archive_.get(), &LibarchiveMembers::on_skip);
    archive_read_set_seek_callback(archive_.get(), &LibarchiveMembers::on_seek);
    if (archive_read_open1(archive_.get()) != ARCHIVE_OK) return failure();
    return {};
  }

  Status begin(const ArchiveEntry& expected) override {
    if (auto s = drain(); !s) return s;
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(archive_.get(), &entry);
    if (r == ARCHIVE_EOF) return fail(listing_differs());
    if (r != ARCHIVE_OK) return failure();
    if (archive_entry_is_encrypted(entry) != 0) return fail(AppError::unsafe_archive("不支持加密 RAR 归档或加密条目"));
    const char* name = archive_entry_pathname_utf8(entry);
    const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    if (name == nullptr || comparable_name(name) != comparable_name(expected.path) || is_dir != expected.is_dir) {
      return fail(listing_differs());
    }
    if (!is_dir && (archive_entry_size_is_set(entry) == 0 ||
                    static_cast<std::uint64_t>(archive_entry_size(entry)) != expected.size)) {
      return fail(listing_differs());
    }
    // No data is asked for a folder or an empty file: libarchive refuses to "decompress" a RAR 5
    // folder, and neither has bytes to give.
    has_data_ = !is_dir && expected.size != 0;
    started_ = true;
    crc_refusal_.reset();
    block_ = nullptr;
    block_size_ = block_pos_ = 0;
    produced_ = 0;
    return {};
  }

  ByteReader& data() override { return *this; }
  std::optional<AppError> data_refusal() const override { return crc_refusal_; }

  Status finish() override {
    if (auto s = drain(); !s) return s;
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(archive_.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r == ARCHIVE_OK) return fail(beyond_catalogue());
    return failure();
  }

 private:
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (!has_data_ || buffer.empty()) return 0;
    if (auto s = checkpoint(); !s) return fail(s.error());
    while (block_pos_ == block_size_) {
      if (deferred_) return fail(*deferred_);
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(archive_.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) {
        has_data_ = false;
        return 0;
      }
      if (r < ARCHIVE_WARN) {
        auto error = failure().error();
        // libarchive fails the CRC-32 on the call that brings a member's last bytes. Those bytes
        // are still handed on, so that the consumer's own CRC check gives the refusal; the
        // failure follows should anything read further.
        if (error.text() == kCrcFailed) crc_refusal_ = error;
        if (error.text() != kCrcFailed || size == 0 || block == nullptr) return fail(error);
        deferred_ = std::move(error);
      }
      if (size != 0 && offset != static_cast<la_int64_t>(produced_)) {
        return fail(rar_decoder_failure("libarchive", "data out of order"));
      }
      block_ = static_cast<const std::uint8_t*>(block);
      block_size_ = size;
      block_pos_ = 0;
      produced_ += size;
    }
    const std::size_t take = std::min(buffer.size(), block_size_ - block_pos_);
    std::memcpy(buffer.data(), block_ + block_pos_, take);
    block_pos_ += take;
    return take;
  }

  // What the consumer left of a member must be nothing: a decoder with more bytes than the
  // listing declares is refused, as 7-Zip's output beyond the catalogue is.
  Status drain() {
    if (!started_ || !has_data_) return {};
    std::uint8_t extra = 0;
    auto n = read(std::span(&extra, 1));
    if (!n) return fail(n.error());
    if (*n != 0) return fail(beyond_catalogue());
    return {};
  }

  Status checkpoint() {
    if (cancel_.stop_requested()) return fail(AppError::cancelled());
    if (std::chrono::steady_clock::now() > deadline_) {
      return fail(AppError::other(fmt::format("7-Zip 运行超过时间限制（{} 秒），已停止",
                                              std::chrono::duration_cast<std::chrono::seconds>(limit_).count())));
    }
    return {};
  }

  // The failure libarchive reported, or the one our callbacks met underneath it.
  Status failure() {
    if (cancel_.stop_requested()) return fail(AppError::cancelled());
    if (callback_error_) return fail(*callback_error_);
    const char* text = archive_error_string(archive_.get());
    const std::string detail = text != nullptr ? text : "unknown error";
    // libarchive's own words for a member whose data fails the CRC-32 of its header: the same
    // refusal as the one the consumer's CRC check gives.
    if (detail == "File CRC error" || detail == "Checksum error: CRC32") {
      return fail(AppError::unsafe_archive(std::string(kCrcFailed)));
    }
    return fail(rar_decoder_failure("libarchive", detail));
  }

  static la_ssize_t on_read(struct archive*, void* self, const void** buffer) {
    auto& me = *static_cast<LibarchiveMembers*>(self);
    if (auto s = me.checkpoint(); !s) return me.refuse(s.error());
    auto n = me.reader_.read(std::span(me.feed_));
    if (!n) return me.refuse(n.error());
    *buffer = me.feed_.data();
    return static_cast<la_ssize_t>(*n);
  }

  static la_int64_t on_skip(struct archive*, void* self, la_int64_t request) {
    auto& me = *static_cast<LibarchiveMembers*>(self);
    if (request <= 0) return 0;
    if (auto s = me.checkpoint(); !s) return me.refuse(s.error());
    const std::uint64_t room = me.reader_.length() - me.reader_.position();
    const auto step = static_cast<std::int64_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(request)));
    auto moved = me.reader_.seek(BudgetedReader::From::Current, step);
    if (!moved) return me.refuse(moved.error());
    return step;
  }

  static la_int64_t on_seek(struct archive*, void* self, la_int64_t offset, int whence) {
    auto& me = *static_cast<LibarchiveMembers*>(self);
    if (auto s = me.checkpoint(); !s) return me.refuse(s.error());
    const auto from = whence == SEEK_SET   ? BudgetedReader::From::Start
                      : whence == SEEK_END ? BudgetedReader::From::End
                                           : BudgetedReader::From::Current;
    auto target = me.reader_.seek(from, offset);
    if (!target) return me.refuse(target.error());
    return static_cast<la_int64_t>(*target);
  }

  la_ssize_t refuse(const AppError& error) {
    if (!callback_error_) callback_error_ = error;
    return ARCHIVE_FATAL;
  }

  BudgetedReader reader_;
  std::stop_token cancel_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::duration limit_;
  std::unique_ptr<struct archive, decltype(&archive_read_free)> archive_;
  std::vector<std::uint8_t> feed_;
  std::optional<AppError> callback_error_;
  bool started_ = false;
  bool has_data_ = false;
  // The block libarchive gave last (valid until its next call), and how far it was handed on.
  const std::uint8_t* block_ = nullptr;
  std::size_t block_size_ = 0;
  std::size_t block_pos_ = 0;
  std::uint64_t produced_ = 0;
  std::optional<AppError> deferred_;
  std::optional<AppError> crc_refusal_;
};

constexpr std::uint8_t kRar5Sig[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

}  // namespace

Status member_outcome(const DecodedMembers& members, Status consumed) {
  if (consumed || consumed.error().kind() == ErrorKind::Cancelled) return consumed;
  if (auto own = members.data_refusal()) return fail(*own);
  return consumed;
}

AppError rar_decoder_failure(std::string_view decoder, std::string_view detail) {
  return AppError::unsafe_archive(fmt::format("7-Zip 解压失败（{}: {}）", decoder, detail));
}

RarDecoder choose_rar_decoder(const VerifiedArchiveCopy& copy, bool seven_zip_reads) {
  if (seven_zip_reads) return RarDecoder::SevenZip;
  const auto& h = copy.header();
  return std::equal(kRar5Sig, kRar5Sig + 8, h.begin()) ? RarDecoder::Libarchive : RarDecoder::Unar;
}

Status decode_rar_in_process(const VerifiedArchiveCopy& copy, const std::stop_token& cancel,
                             std::chrono::steady_clock::duration time_limit,
                             const std::function<Status(DecodedMembers&)>& consume) {
  auto fd = safe_fs::open_file_read(copy.copy_path());
  if (!fd) return fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return fail(AppError::io_from_errno(errno, "stat archive"));
  BudgetedReader reader(std::move(*fd), static_cast<std::uint64_t>(st.st_size), cancel);
  LibarchiveMembers members(std::move(reader), cancel, std::chrono::steady_clock::now() + time_limit, time_limit);
  Status result = members.open();
  if (result) result = consume(members);
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  return result;
}

#ifdef VLM_TEST_BUILD
void set_unar_program_for_tests(std::optional<std::string> program) { g_test_unar = std::move(program); }
#endif

Result<platform::ChildCommand> locate_unar() {
  platform::ChildCommand command;
  command.env = platform::minimal_environment();
#ifdef VLM_TEST_BUILD
  if (g_test_unar) command.program = *g_test_unar;
#endif
  if (command.program.empty()) {
    auto found = platform::find_program_on_path("unar");
    if (!found) {
      return fail(AppError::not_found("解压 RAR 4 归档需要 unar；请安装 unar，开发或测试时请运行 bash scripts/setup"));
    }
    command.program = *found;
  }
  // Everything to standard output, quietly; no archive inside the archive is opened, and an empty
  // password answers any question for one (the catalogue reader has refused encryption already).
  command.args = {"-o", "-", "-q", "-no-recursion", "-password", "", "input"};
  command.stdout_mode = platform::ChildOutput::Pipe;
  return command;
}

}  // namespace vlm::archive
