#include "files/archive/seven_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/util/program_stop.hpp"
#include "files/archive/codecs.hpp"
#include "files/archive/rar_decoder.hpp"
#include "files/archive/tar_reader.hpp"

namespace vlm::archive {

namespace {

std::mutex g_resource_mutex;
std::optional<std::filesystem::path> g_resource_folder;
#ifdef VLM_TEST_BUILD
std::optional<std::string> g_test_program;
std::optional<std::chrono::milliseconds> g_test_time_limit;
#endif

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The capacity asked for the pipe that carries 7-Zip's output.
constexpr int kSevenZipPipeBytes = 1 << 20;

// Standard output of the child, read through one 8192-byte buffer.
class PipeReader final : public ByteReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  // Whether the child's output has come to its end (it closed it, most often by ending).
  bool ended() const { return ended_; }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return 0;
    // As any buffered reader: a read at least as large as the buffer, with nothing buffered, goes
    // straight into the caller's memory instead of through 8 KiB pieces and a copy.
    if (pos_ == len_ && buffer.size() >= sizeof data_) {
      for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(AppError::io_from_errno(errno, "read 7-Zip output"));
        }
        ended_ = ended_ || n == 0;
        return static_cast<std::size_t>(n);
      }
    }
    if (pos_ == len_) {
      for (;;) {
        const ssize_t n = ::read(fd_, data_, sizeof data_);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(AppError::io_from_errno(errno, "read 7-Zip output"));
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        break;
      }
      if (len_ == 0) {
        ended_ = true;
        return 0;
      }
    }
    const std::size_t take = std::min(buffer.size(), len_ - pos_);
    std::memcpy(buffer.data(), data_ + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  int fd_;
  std::uint8_t data_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
};

Status expect_end(ByteReader& out) {
  std::uint8_t extra = 0;
  auto n = out.read(std::span(&extra, 1));
  if (!n) return fail(AppError::io(n.error().text()));
  if (*n != 0) return fail(AppError::unsafe_archive(std::string(kOutputBeyondCatalogue)));
  return {};
}

// Each entry's bytes from the decoder's output through the consumer, then nothing more.
Status read_entries(ByteReader& out, const std::vector<ArchiveEntry>& entries, ArchiveCatalog& catalog) {
  reserve_index_records(catalog, entries.size());
  for (const auto& entry : entries) {
    LimitedReader data(out, entry.size);
    if (auto s = check_metadata_budget(catalog, entry, data); !s) return s;
  }
  return expect_end(out);
}

std::chrono::steady_clock::duration time_limit_for(const VerifiedArchiveCopy& copy) {
  std::uint64_t size = 0;
  struct stat st {};
  if (::stat(copy.copy_path().c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  std::chrono::steady_clock::duration limit = seven_zip_time_limit(size);
#ifdef VLM_TEST_BUILD
  if (g_test_time_limit) limit = *g_test_time_limit;
#endif
  return limit;
}

// 7-Zip's command line on the copy (run in the copy's folder by supervised_run).
platform::ChildCommand seven_zip_command(platform::ChildCommand command, std::string_view type_switch) {
  command.args = {"x", std::string(type_switch), "-so", "-bso0", "-bsp0", "-mmt1"};
  if (type_switch == "-trar" || type_switch == "-trar5") command.args.emplace_back("-smemx256m");
  command.args.emplace_back("--");
  command.args.emplace_back("input");
  command.stdout_mode = platform::ChildOutput::Pipe;
  return command;
}

// Starts the decoder program on the copy and reads its output with `consume` while a watch
// thread supervises it; the result follows the order: cancellation, reading, watch, exit status.
// A reading that failed because the output stopped short gives way to the child's own failure,
// which `explain` (when given) may name from what the child said.
template <typename Consume>
Status supervised_run(platform::ChildCommand command, const VerifiedArchiveCopy& copy, ArchiveCatalog& catalog,
                      Consume&& consume, const std::function<std::optional<AppError>()>& explain = {}) {
  command.working_dir = copy.folder();
  const auto limit = time_limit_for(copy);
  auto child = platform::spawn_child(command);
  if (!child) return fail(child.error());
  platform::UniqueFd out = std::move(child->stdout_pipe());
  // A deeper pipe lets 7-Zip run ahead of our writes instead of waking us for every 64 KiB; where
  // the system refuses the size, the default pipe works the same, only slower.
  (void)::fcntl(out.get(), F_SETPIPE_SZ, kSevenZipPipeBytes);
  platform::ChildWatch watch(*child, catalog.cancel, limit);
  Status reading;
  bool output_ended = false;
  {
    PipeReader reader(out.get());
    reading = consume(reader);
    output_ended = reader.ended();
  }
  // Closing our end makes a child still writing fail instead of waiting for a reader.
  out.reset();
  // A child whose output stopped short has let go of it: it ended, or the watch ended it for its
  // time. Why it ended (a crash, memory it could not have, a decoder giving up, the time limit)
  // says more than the short entry does, so it is waited for as after a whole output. One still
  // writing is stopped at once.
  if (!reading && !output_ended) watch.request_stop();
  const auto outcome = watch.join();
  if (util::job_stopping(catalog.cancel) || outcome.stopped == platform::WatchStop::Cancelled) {
    return fail(AppError::cancelled());
  }
  const bool child_failed = outcome.stopped == platform::WatchStop::TimedOut || (outcome.exit && !outcome.exit->success());
  if (!reading && !(output_ended && child_failed)) return reading;
  if (outcome.error) return fail(*outcome.error);
  if (outcome.stopped == platform::WatchStop::TimedOut) {
    return fail(AppError::other(fmt::format("7-Zip 运行超过时间限制（{} 秒），已停止",
                                            std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  }
  if (outcome.stopped == platform::WatchStop::Requested || !outcome.exit) {
    return fail(AppError::unsafe_archive("已停止 7-Zip 解压"));
  }
  if (!outcome.exit->success()) {
    if (explain) {
      if (auto named = explain()) return fail(*named);
    }
    return fail(AppError::unsafe_archive(seven_zip_exit_text(*outcome.exit)));
  }
  return {};
}

// What `7zz i` said of a program, kept as long as the program file stays the same.
std::mutex g_formats_mutex;
std::map<platform::ProgramIdentity, SevenZipRarFormats> g_formats;

// The time 7-Zip gets to list its formats, and the most it may say.
constexpr std::chrono::seconds kFormatQueryLimit{30};
constexpr std::size_t kFormatQueryOutput = 1 << 20;

const ArchiveEntry& entry_of(const ArchiveEntry& entry) { return entry; }
const ArchiveEntry& entry_of(const RarEntry& entry) { return entry.entry; }

// The catalogue's entries, in archive order.
template <typename Entry>
std::vector<const ArchiveEntry*> catalogue_of(const std::vector<Entry>& entries) {
  std::vector<const ArchiveEntry*> catalogue;
  catalogue.reserve(entries.size());
  for (const auto& e : entries) catalogue.push_back(&entry_of(e));
  return catalogue;
}

// The names of the entries that have data to decode: files that are not empty.
std::vector<std::string> data_members(const std::vector<const ArchiveEntry*>& catalogue) {
  std::vector<std::string> names;
  for (const auto* e : catalogue) {
    if (!e->is_dir && e->size != 0) names.push_back(e->path);
  }
  return names;
}

// RAR archives of the copy's version through the program that decodes them: 7-Zip when it has
// the RAR format, otherwise bsdtar (RAR 5) or unar (RAR 4). 7-Zip and unar give every member's
// data, so whatever they find beyond the catalogue shows as output beyond it. bsdtar is asked only
// for the members that have data, so first it lists what it finds, and that listing is held
// against the catalogue before any data is read.
Status run_rar(const VerifiedArchiveCopy& copy, std::string_view type_switch,
               const std::vector<const ArchiveEntry*>& catalogue, ArchiveCatalog& catalog,
               const std::function<Status(ByteReader&)>& consume) {
  auto command = locate_7zip();
  if (!command) return fail(command.error());
  auto formats = seven_zip_rar_formats(*command, catalog.cancel);
  if (!formats) return fail(formats.error());
  switch (choose_rar_decoder(copy, type_switch == "-trar5" ? formats->rar5 : formats->rar4)) {
    case RarDecoder::SevenZip: return supervised_run(seven_zip_command(*command, type_switch), copy, catalog, consume);
    case RarDecoder::Unar: {
      auto unar = locate_unar(catalog.cancel);
      if (!unar) return fail(unar.error());
      return supervised_run(*unar, copy, catalog, consume);
    }
    case RarDecoder::Bsdtar: break;
  }
  const auto explain = [&] { return bsdtar_data_refusal(copy); };
  auto listing = prepare_bsdtar_listing(copy, catalog.cancel);
  if (!listing) return fail(listing.error());
  if (auto s = supervised_run(
          *listing, copy, catalog, [&](ByteReader& out) { return check_bsdtar_listing(out, catalogue); }, explain);
      !s) {
    return s;
  }
  // Folders and empty files have no data to decode (and bsdtar asked for none would give all).
  const auto members = data_members(catalogue);
  if (members.empty()) {
    EmptyReader nothing;
    return consume(nothing);
  }
  auto bsdtar = prepare_bsdtar(copy, members, catalog.cancel);
  if (!bsdtar) return fail(bsdtar.error());
  return supervised_run(*bsdtar, copy, catalog, consume, explain);
}

}  // namespace

void set_resource_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(g_resource_mutex);
  if (!g_resource_folder) g_resource_folder = folder;
}

std::optional<std::filesystem::path> resource_folder() {
  std::lock_guard lock(g_resource_mutex);
  return g_resource_folder;
}

#ifdef VLM_TEST_BUILD
void set_seven_zip_program_for_tests(std::optional<std::string> program) { g_test_program = std::move(program); }
void set_seven_zip_time_limit_for_tests(std::optional<std::chrono::milliseconds> limit) { g_test_time_limit = limit; }
void reset_resource_folder_for_tests() {
  std::lock_guard lock(g_resource_mutex);
  g_resource_folder.reset();
}
#endif

Result<platform::ChildCommand> locate_7zip() {
  platform::ChildCommand command;
  command.env = platform::minimal_environment();
#ifdef VLM_TEST_BUILD
  if (g_test_program) {
    command.program = *g_test_program;
    return command;
  }
#endif
  const auto folder = resource_folder();
  if (!folder) return fail(AppError::other("7-Zip 资源目录尚未初始化"));
  const auto bundled = *folder / "seven-zip" / "7zz";
  if (bundled.is_absolute() && is_executable_file(bundled)) {
    command.program = bundled.string();
    return command;
  }
  if (auto found = platform::find_program_on_path("7zz")) {
    command.program = *found;
    return command;
  }
  return fail(AppError::not_found("随应用分发的 7-Zip 不完整；请重新安装应用，开发或测试时请运行 bash scripts/setup"));
}

SevenZipRarFormats parse_seven_zip_formats(std::string_view output) {
  // "Formats:" lists one format a line: a column of flags, then the name. "Codecs:" lists the
  // codecs by name in the last column; 7-Zip without RAR support has neither.
  SevenZipRarFormats formats;
  bool rar_format = false, rar5_format = false;
  bool rar1 = false, rar2 = false, rar3 = false, rar5 = false;
  enum class Section { None, Formats, Codecs } section = Section::None;
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Formats:") {
      section = Section::Formats;
      continue;
    }
    if (line == "Codecs:") {
      section = Section::Codecs;
      continue;
    }
    if (line.empty() || line.front() != ' ') {
      section = Section::None;
      continue;
    }
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;) tokens.push_back(word);
    if (section == Section::Formats && tokens.size() >= 2) {
      rar_format = rar_format || tokens[1] == "Rar";
      rar5_format = rar5_format || tokens[1] == "Rar5";
    } else if (section == Section::Codecs && !tokens.empty()) {
      const auto& name = tokens.back();
      rar1 = rar1 || name == "Rar1";
      rar2 = rar2 || name == "Rar2";
      rar3 = rar3 || name == "Rar3";
      rar5 = rar5 || name == "Rar5";
    }
  }
  formats.rar4 = rar_format && rar1 && rar2 && rar3;
  formats.rar5 = rar5_format && rar5;
  return formats;
}

Result<SevenZipRarFormats> seven_zip_rar_formats(const platform::ChildCommand& command, const std::stop_token& cancel) {
  const auto identity = platform::program_identity(command.program);
  if (identity) {
    std::lock_guard lock(g_formats_mutex);
    if (auto it = g_formats.find(*identity); it != g_formats.end()) return it->second;
  }
  platform::ChildCommand query = command;
  query.args = {"i"};
  query.stdout_mode = platform::ChildOutput::Pipe;
  auto run = platform::run_and_capture(std::move(query), kFormatQueryOutput, kFormatQueryLimit, cancel);
  if (!run) {
    if (run.error().kind() == ErrorKind::Cancelled) return fail(run.error());
    // A 7-Zip that cannot even list its formats reads no RAR; asked again next time.
    return SevenZipRarFormats{};
  }
  if (!run->exit.success()) return SevenZipRarFormats{};
  const auto formats = parse_seven_zip_formats(run->output);
  if (identity) {
    std::lock_guard lock(g_formats_mutex);
    g_formats.emplace(*identity, formats);
  }
  return formats;
}

std::chrono::seconds seven_zip_time_limit(std::uint64_t archive_size) {
  return kSevenZipBaseTimeLimit + std::chrono::seconds(archive_size / kSevenZipBytesPerSecond);
}

std::string seven_zip_exit_text(const platform::ChildExit& exit) { return "7-Zip 解压失败（" + exit.status_text() + "）"; }

Status run_7zip_stream(const VerifiedArchiveCopy& copy, std::string_view type_switch, std::vector<RarEntry> entries,
                       ArchiveCatalog& catalog) {
  return run_rar(copy, type_switch, catalogue_of(entries), catalog, [&](ByteReader& out) -> Status {
    for (const auto& rar : entries) {
      LimitedReader limited(out, rar.entry.size);
      Crc32Reader crc(limited, std::nullopt);
      if (auto s = check_metadata_budget(catalog, rar.entry, crc); !s) return s;
      if (rar.crc_present != 0 && crc.crc() != rar.crc) return fail(AppError::unsafe_archive("RAR 条目 CRC32 校验失败"));
    }
    return expect_end(out);
  });
}

Status run_7zip_extract(const VerifiedArchiveCopy& copy, std::string_view kind, const std::vector<ArchiveEntry>& entries,
                        ArchiveCatalog& catalog) {
  static constexpr std::uint8_t kRar5[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
  const auto& h = copy.header();
  std::string type_switch;
  if (kind == "7z") {
    type_switch = "-t7z";
  } else if (kind == "zip") {
    type_switch = "-tzip";
  } else if (kind == "rar") {
    if (std::equal(kRar5, kRar5 + 8, h.begin())) {
      type_switch = "-trar5";
    } else if (std::equal(kRar5, kRar5 + 6, h.begin()) && h[6] == 0x00) {
      type_switch = "-trar";
    } else {
      return fail(AppError::unsafe_archive("RAR 文件头无效"));
    }
  } else if (kind == "tar") {
    if (h[0] == 0x1F && h[1] == 0x8B) {
      type_switch = "-tgzip";
    } else if (h[0] == 'B' && h[1] == 'Z' && h[2] == 'h') {
      type_switch = "-tbzip2";
    } else {
      type_switch = "-ttar";
    }
  } else {
    return fail(AppError::unsafe_archive("不支持的 7-Zip 解压类型"));
  }
  if (kind == "rar") {
    return run_rar(copy, type_switch, catalogue_of(entries), catalog,
                   [&](ByteReader& out) { return read_entries(out, entries, catalog); });
  }
  auto command = locate_7zip();
  if (!command) return fail(command.error());
  const bool whole_tar = type_switch == "-tgzip" || type_switch == "-tbzip2";
  return supervised_run(seven_zip_command(*command, type_switch), copy, catalog, [&](ByteReader& out) -> Status {
    if (whole_tar) return parse_tar_stream(out, catalog);
    return read_entries(out, entries, catalog);
  });
}

std::optional<std::string> archive_common_root(const std::vector<std::string>& names) {
  std::optional<std::string> candidate;
  for (const auto& raw : names) {
    std::string name = normalize_entry_path(raw);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      std::string piece = name.substr(start, end - start);
      if (!piece.empty() && piece != ".") pieces.push_back(std::move(piece));
      start = end + 1;
    }
    if (pieces.empty() || pieces.front() == "__MACOSX") continue;
    if (pieces.size() == 1 && !name.ends_with('/')) return std::nullopt;
    if (!candidate) {
      candidate = pieces.front();
    } else if (*candidate != pieces.front()) {
      return std::nullopt;
    }
  }
  return candidate;
}

}  // namespace vlm::archive
