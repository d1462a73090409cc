#include "files/archive/rar_decoder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/platform/fd_io.hpp"
#include "core/safe_fs/file_ops.hpp"

namespace vlm::archive {

namespace {

#ifdef VLM_TEST_BUILD
std::optional<std::string> g_test_unar;
std::optional<std::string> g_test_bsdtar;
#endif

constexpr std::uint8_t kRar5Sig[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

// A decoder that cannot even print its version within 1 GiB is not one to run on a mod archive;
// one that takes half a minute to print it is broken.
constexpr std::uint64_t kBaselineCeiling = 1ull << 30;
constexpr std::chrono::seconds kBaselineProbeLimit{30};

// Beside the copy "input": the list of members that bsdtar reads, and what it says on standard
// error. A later run on the same copy writes both anew.
constexpr std::string_view kMembersFile = "members";
constexpr std::string_view kErrorsFile = "errors";
// How much of what bsdtar said is looked through; its first complaint ends the run.
constexpr std::size_t kErrorsLooked = 1 << 16;
// libarchive's words for a member whose data fails the CRC-32 of its header.
constexpr std::string_view kCrcComplaint = "Checksum error: CRC32";

std::mutex g_baselines_mutex;
std::map<platform::ProgramIdentity, std::uint64_t> g_baselines;

// What the program maps for itself, measured once while its file stays the same.
Result<std::uint64_t> decoder_baseline(const platform::ChildCommand& command, std::string_view version_switch,
                                       const std::stop_token& cancel) {
  const auto identity = platform::program_identity(command.program);
  if (identity) {
    std::lock_guard lock(g_baselines_mutex);
    if (auto it = g_baselines.find(*identity); it != g_baselines.end()) return it->second;
  }
  platform::ChildCommand probe = command;
  probe.args = {std::string(version_switch)};
  probe.working_dir.clear();
  auto baseline = platform::measure_address_space_baseline(std::move(probe), kBaselineCeiling, kBaselineProbeLimit, cancel);
  if (!baseline) return fail(baseline.error());
  if (!*baseline) {
    return fail(AppError::other(fmt::format("RAR 解码程序 {} 无法在 {} MiB 地址空间内运行，不能为它设定内存上限",
                                            command.program, kBaselineCeiling >> 20)));
  }
  if (identity) {
    std::lock_guard lock(g_baselines_mutex);
    g_baselines.emplace(*identity, **baseline);
  }
  return **baseline;
}

// A RAR decoder program: the format it reads, its name on PATH, the Debian package that brings
// it, and the switch that makes it print its version (the baseline's probe).
struct DecoderProgram {
  std::string_view format;
  std::string_view name;
  std::string_view package;
  std::string_view version_switch;
};
constexpr DecoderProgram kBsdtar{"RAR 5", "bsdtar", "libarchive-tools", "--version"};
constexpr DecoderProgram kUnar{"RAR 4", "unar", "unar", "-v"};

std::optional<std::string> stand_in_for([[maybe_unused]] const DecoderProgram& decoder) {
#ifdef VLM_TEST_BUILD
  if (decoder.name == kBsdtar.name) return g_test_bsdtar;
  if (decoder.name == kUnar.name) return g_test_unar;
#endif
  return std::nullopt;
}

// The decoder's command but its arguments: the program (a test's stand-in, else the one on PATH),
// the minimal environment and `extra_env`, standard output to us, and the address-space limit of
// its baseline and the 256 MiB for decoding.
Result<platform::ChildCommand> decoder_command(const DecoderProgram& decoder,
                                               std::vector<std::pair<std::string, std::string>> extra_env,
                                               const std::stop_token& cancel) {
  platform::ChildCommand command;
  command.env = platform::minimal_environment();
  for (auto& variable : extra_env) command.env.push_back(std::move(variable));
  if (auto stand_in = stand_in_for(decoder)) {
    command.program = std::move(*stand_in);
  } else if (auto found = platform::find_program_on_path(decoder.name)) {
    command.program = std::move(*found);
  } else {
    return fail(AppError::not_found(fmt::format("解压 {} 归档需要 {}；请安装 {}，开发或测试时请运行 bash scripts/setup",
                                                decoder.format, decoder.name, decoder.package)));
  }
  auto baseline = decoder_baseline(command, decoder.version_switch, cancel);
  if (!baseline) return fail(baseline.error());
  command.address_space_limit = *baseline + kRarDecoderMemory;
  command.stdout_mode = platform::ChildOutput::Pipe;
  return command;
}

// bsdtar's patterns give "*", "?" and "[" their glob meaning and "\" the escape; escaped, each
// stands for itself. (Names from the catalogue hold no "\" and, by the Windows name rules, no "*"
// or "?"; "[" and "]" they may.)
std::string literal_pattern(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Status write_member_list(const VerifiedArchiveCopy& copy, const std::vector<std::string>& members) {
  std::string list;
  for (const auto& name : members) {
    list += literal_pattern(name);
    list += '\0';
  }
  const std::string path = copy.folder() + "/" + std::string(kMembersFile);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(AppError::io_from_errno(errno, "remove " + path));
  auto fd = safe_fs::create_file_new(path);
  if (!fd) return fail(fd.error());
  if (auto s = platform::write_all(fd->get(), list); !s) return s;
  return platform::close_checked(*fd, path);
}

// bsdtar's listing escapes a backslash, the control characters of C ("\n") and every other byte
// it cannot print ("\ooo", three octal digits); none for a text that no listing would hold.
std::optional<std::string> unescape_listed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default: {
        const auto octal = [](char c) { return c >= '0' && c <= '7'; };
        if (i + 2 >= text.size() || !octal(text[i]) || !octal(text[i + 1]) || !octal(text[i + 2])) return std::nullopt;
        const int value = (text[i] - '0') * 64 + (text[i + 1] - '0') * 8 + (text[i + 2] - '0');
        if (value > 0xFF) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
      }
    }
  }
  return out;
}

// Decimal digits only, within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The columns of a listing line before the name: mode, links, owner, group, size, and the date in
// three (month, day, and year or time).
constexpr int kListingColumns = 8;
// What those columns and their spaces may take: far more than any real listing line needs.
constexpr std::size_t kListingColumnsWidth = 256;

AppError beyond_catalogue() { return AppError::unsafe_archive(std::string(kOutputBeyondCatalogue)); }

}  // namespace

RarDecoder choose_rar_decoder(const VerifiedArchiveCopy& copy, bool seven_zip_reads) {
  if (seven_zip_reads) return RarDecoder::SevenZip;
  const auto& h = copy.header();
  return std::equal(kRar5Sig, kRar5Sig + 8, h.begin()) ? RarDecoder::Bsdtar : RarDecoder::Unar;
}

#ifdef VLM_TEST_BUILD
void set_unar_program_for_tests(std::optional<std::string> program) { g_test_unar = std::move(program); }
void set_bsdtar_program_for_tests(std::optional<std::string> program) { g_test_bsdtar = std::move(program); }
#endif

Result<platform::ChildCommand> prepare_bsdtar(const VerifiedArchiveCopy& copy, const std::vector<std::string>& members,
                                              const std::stop_token& cancel) {
  // The member names and the patterns are compared as UTF-8, whatever our own locale is.
  auto command = decoder_command(kBsdtar, {{"LC_ALL", "C.UTF-8"}}, cancel);
  if (!command) return fail(command.error());
  if (auto s = write_member_list(copy, members); !s) return fail(s.error());
  // Every named member's data to standard output, in archive order; the names NUL-separated.
  command->args = {"-x", "-O", "-f", "input", "--null", "-T", std::string(kMembersFile)};
  command->stderr_mode = platform::ChildOutput::File;
  command->stderr_path = copy.folder() + "/" + std::string(kErrorsFile);
  return command;
}

Result<platform::ChildCommand> prepare_bsdtar_listing(const VerifiedArchiveCopy& copy, const std::stop_token& cancel) {
  // Names as UTF-8, and the month of the date column in English words.
  auto command = decoder_command(kBsdtar, {{"LC_ALL", "C.UTF-8"}}, cancel);
  if (!command) return fail(command.error());
  command->args = {"-t", "-v", "--numeric-owner", "-f", "input"};
  command->stderr_mode = platform::ChildOutput::File;
  command->stderr_path = copy.folder() + "/" + std::string(kErrorsFile);
  return command;
}

std::optional<ListedMember> parse_bsdtar_listing_line(std::string_view line) {
  // Each column is one word followed by spaces; the name follows the last after exactly one, so
  // that a name's own leading spaces stay its own.
  std::string_view columns[kListingColumns];
  std::size_t at = 0;
  for (int i = 0; i < kListingColumns; ++i) {
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    if (at == start || at == line.size()) return std::nullopt;
    columns[i] = line.substr(start, at - start);
    if (i + 1 < kListingColumns) {
      while (at < line.size() && line[at] == ' ') ++at;
    }
  }
  auto name = unescape_listed(line.substr(at + 1));
  auto size = decimal(columns[4]);
  if (!name || name->empty() || !size) return std::nullopt;
  const char type = columns[0].front();
  const auto kind = type == '-'   ? ListedMember::Kind::File
                    : type == 'd' ? ListedMember::Kind::Folder
                                  : ListedMember::Kind::Other;
  return ListedMember{std::move(*name), kind, *size};
}

Status check_bsdtar_listing(ByteReader& out, const std::vector<const ArchiveEntry*>& catalogue) {
  // The catalogue's entries sorted by name, those of one name in archive order, and for the first
  // of each name how many of that name the listing has named so far: two machine words an entry,
  // whatever the names.
  const auto name_of = [](const ArchiveEntry* entry) -> std::string_view { return entry->path; };
  std::vector<const ArchiveEntry*> by_name(catalogue);
  std::ranges::stable_sort(by_name, {}, name_of);
  std::vector<std::size_t> named(by_name.size(), 0);
  std::size_t longest = 0;
  for (const auto* entry : catalogue) longest = std::max(longest, entry->path.size());
  // A name takes at most four bytes a byte when listed: a longer line names nothing of the
  // catalogue, and the line is held no longer than that.
  const std::size_t line_limit = kListingColumnsWidth + 4 * longest;
  const auto check_line = [&](std::string_view line) -> Status {
    const auto member = parse_bsdtar_listing_line(line);
    if (!member || member->kind == ListedMember::Kind::Other) return fail(beyond_catalogue());
    // The name's next entry in archive order that the listing has not named yet.
    const std::string_view name = member->name;
    const auto first = static_cast<std::size_t>(std::ranges::lower_bound(by_name, name, {}, name_of) - by_name.begin());
    if (first == by_name.size()) return fail(beyond_catalogue());
    const std::size_t next = first + named[first];
    if (next == by_name.size() || by_name[next]->path != name) return fail(beyond_catalogue());
    ++named[first];
    const ArchiveEntry& entry = *by_name[next];
    const bool catalogue_data = !entry.is_dir && entry.size != 0;
    const bool decoder_data = member->kind == ListedMember::Kind::File && member->size != 0;
    if (decoder_data && !catalogue_data) return fail(beyond_catalogue());
    return {};
  };
  std::string line;
  std::uint8_t buffer[8192];
  for (;;) {
    auto n = out.read(buffer);
    if (!n) return fail(AppError::io(n.error().text()));
    if (*n == 0) break;
    const std::string_view chunk(reinterpret_cast<const char*>(buffer), *n);
    std::size_t from = 0;
    for (std::size_t end; (end = chunk.find('\n', from)) != std::string_view::npos; from = end + 1) {
      line.append(chunk.substr(from, end - from));
      if (line.size() > line_limit) return fail(beyond_catalogue());
      if (auto s = check_line(line); !s) return s;
      line.clear();
    }
    line.append(chunk.substr(from));
    if (line.size() > line_limit) return fail(beyond_catalogue());
  }
  // A listing cut inside a line ends in something that is not a member.
  if (!line.empty()) return fail(beyond_catalogue());
  return {};
}

std::optional<AppError> bsdtar_data_refusal(const VerifiedArchiveCopy& copy) {
  auto fd = safe_fs::open_file_read(copy.folder() + "/" + std::string(kErrorsFile));
  if (!fd) return std::nullopt;
  std::string said;
  if (!platform::read_up_to(fd->get(), kErrorsLooked, said)) return std::nullopt;
  if (said.find(kCrcComplaint) != std::string::npos) return AppError::unsafe_archive("RAR 条目 CRC32 校验失败");
  return std::nullopt;
}

Result<platform::ChildCommand> locate_unar(const std::stop_token& cancel) {
  auto command = decoder_command(kUnar, {}, cancel);
  if (!command) return fail(command.error());
  // Everything to standard output, quietly; no archive inside the archive is opened, and an empty
  // password answers any question for one (the catalogue reader has refused encryption already).
  command->args = {"-o", "-", "-q", "-no-recursion", "-password", "", "input"};
  return command;
}

}  // namespace vlm::archive
