#include "core/platform/mounts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace vlm::platform {

namespace {

constexpr const char* kMountInfoPath = "/proc/self/mountinfo";
constexpr std::string_view kFdInfoMountId = "mnt_id:";
constexpr int kOctalEscapeLength = 4;  // "\040"

// Network and cluster file systems: the objects may change behind the program's back and
// identities are not stable. Values as the kernel's magic.h and the file systems define them.
struct Magic {
  unsigned long value;
  std::string_view name;
};
constexpr std::array<Magic, 21> kRefusedMagics = {{
    {NFS_SUPER_MAGIC, "nfs"},
    {SMB_SUPER_MAGIC, "smb"},
    {0xFF534D42UL, "cifs"},
    {0xFE534D42UL, "smb2"},
    {CODA_SUPER_MAGIC, "coda"},
    {NCP_SUPER_MAGIC, "ncp"},
    {AFS_SUPER_MAGIC, "afs"},
    {0x6B414653UL, "afs"},
    {V9FS_MAGIC, "9p"},
    {0x00C36400UL, "ceph"},
    {0x0BD00BD0UL, "lustre"},
    {0x01161970UL, "gfs2"},
    {0x65735546UL, "fuse"},
    // Kernel pseudo file systems: not files on a disk (and /proc has magic links).
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {SECURITYFS_MAGIC, "securityfs"},
}};
constexpr unsigned long kFuseMagic = 0x65735546UL;
// FUSE over a block device (ntfs-3g, exfat-fuse) is a local disk.
constexpr std::string_view kFuseBlockType = "fuseblk";
constexpr std::string_view kDevTmpfsType = "devtmpfs";

std::string decode_octal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + kOctalEscapeLength <= text.size()) {
      int value = 0;
      bool octal = true;
      for (int k = 1; k < kOctalEscapeLength; ++k) {
        const char c = text[i + static_cast<std::size_t>(k)];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        i += kOctalEscapeLength - 1;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

template <typename T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> mount_point_components(std::string_view mount_point) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < mount_point.size()) {
    const auto next = mount_point.find('/', i);
    const auto end = next == std::string_view::npos ? mount_point.size() : next;
    if (end > i) parts.push_back(mount_point.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  // Fields: id parent major:minor root mount-point options [optional...] - type source options
  constexpr std::size_t kMinFields = 10;
  std::vector<MountEntry> table;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = split_spaces(text.substr(start, end - start));
    start = end + 1;
    if (fields.size() < kMinFields) continue;
    MountEntry entry;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    const auto colon = fields[2].find(':');
    if (!parse_number(fields[0], entry.id) || colon == std::string_view::npos ||
        !parse_number(fields[2].substr(0, colon), major_number) ||
        !parse_number(fields[2].substr(colon + 1), minor_number)) {
      continue;
    }
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size()) continue;
    entry.device = makedev(major_number, minor_number);
    entry.root = decode_octal_escapes(fields[3]);
    entry.mount_point = decode_octal_escapes(fields[4]);
    entry.fs_type = std::string(fields[separator + 1]);
    if (entry.mount_point.empty() || entry.mount_point.front() != '/') continue;
    table.push_back(std::move(entry));
  }
  return table;
}

namespace {

constexpr const char* kMountNamespacePath = "/proc/self/ns/mnt";
constexpr std::size_t kMountInfoChunk = 64 * 1024;

// The table as last read, with the descriptor it was read through kept open: the kernel marks
// that descriptor with a priority event when a mount or unmount changes the table, so an
// unchanged table costs one poll and one stat instead of the kernel writing out the whole text
// and this process parsing it again. The mount namespace is compared too, because the open
// descriptor keeps showing the namespace it was opened in.
struct MountTableCache {
  std::mutex mutex;
  int fd = -1;
  dev_t ns_device = 0;
  ino_t ns_inode = 0;
  // A forked child shares the open descriptor, and with it the change mark: it reads for itself.
  pid_t pid = 0;
  std::vector<MountEntry> table;
};

MountTableCache& mount_table_cache() {
  static auto* cache = new MountTableCache();  // lives for the whole process, never torn down
  return *cache;
}

Result<std::string> read_whole(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(AppError::io_from_errno(errno, kMountInfoPath));
  std::string text;
  std::string chunk(kMountInfoChunk, '\0');
  while (true) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, kMountInfoPath));
    }
    if (got == 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

bool table_unchanged(const MountTableCache& cache, const struct stat& ns) {
  if (cache.fd < 0 || cache.pid != ::getpid() || ns.st_dev != cache.ns_device || ns.st_ino != cache.ns_inode) {
    return false;
  }
  pollfd watch{.fd = cache.fd, .events = POLLPRI, .revents = 0};
  const int ready = ::poll(&watch, 1, 0);
  return ready == 0;
}

}  // namespace

Result<std::vector<MountEntry>> read_mount_table() {
  auto& cache = mount_table_cache();
  std::lock_guard lock(cache.mutex);
  struct stat ns {};
  const bool ns_known = ::stat(kMountNamespacePath, &ns) == 0;
  if (ns_known && table_unchanged(cache, ns)) return cache.table;
  if (cache.fd >= 0) ::close(cache.fd);
  cache.fd = -1;
  const int fd = ::open(kMountInfoPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io_from_errno(errno, kMountInfoPath));
  auto text = read_whole(fd);
  if (!text) {
    ::close(fd);
    return fail(std::move(text.error()));
  }
  auto table = parse_mount_table(*text);
  if (ns_known) {
    // A change made since the open marks the descriptor too, so at worst the next call reads again.
    cache.fd = fd;
    cache.pid = ::getpid();
    cache.ns_device = ns.st_dev;
    cache.ns_inode = ns.st_ino;
    cache.table = table;
  } else {
    ::close(fd);
  }
  return table;
}

std::optional<CoveringMount> find_covering_mount(const std::vector<MountEntry>& table,
                                                 const std::vector<std::string_view>& components) {
  std::optional<CoveringMount> best;
  for (const auto& entry : table) {
    const auto parts = mount_point_components(entry.mount_point);
    if (parts.size() > components.size()) continue;
    bool prefix = true;
    for (std::size_t i = 0; i < parts.size() && prefix; ++i) prefix = parts[i] == components[i];
    if (!prefix) continue;
    if (!best || parts.size() >= best->covered_components) best = CoveringMount{entry, parts.size()};
  }
  return best;
}

std::optional<std::uint64_t> descriptor_mount_id(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID) != 0) {
    return stx.stx_mnt_id;
  }
  // Kernels before statx knew the mount id still list it with the descriptor's flags.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (!line.starts_with(kFdInfoMountId)) continue;
    std::string_view value(line);
    value.remove_prefix(kFdInfoMountId.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::uint64_t id = 0;
    if (parse_number(value, id)) return id;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<bool> descriptor_is_mount_root(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) return std::nullopt;
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return std::nullopt;
  return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

Result<std::string> non_local_file_system_reason(int fd, std::string_view fs_type) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return fail(AppError::io_from_errno(errno, "fstatfs"));
  const auto magic = static_cast<unsigned long>(info.f_type);
  if (magic == kFuseMagic && fs_type == kFuseBlockType) return std::string();
  if (fs_type == kDevTmpfsType) return fmt::format("文件系统 {} 不是本地磁盘", fs_type);
  for (const auto& refused : kRefusedMagics) {
    if (refused.value == magic) {
      return fmt::format("文件系统 {} 不是本地磁盘", fs_type.empty() ? refused.name : fs_type);
    }
  }
  return std::string();
}

}  // namespace vlm::platform
