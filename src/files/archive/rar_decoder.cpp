#include "files/archive/rar_decoder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
