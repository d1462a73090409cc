#include "core/safe_fs/managed_root.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/safe_fs/directory_handle.hpp"

namespace vlm::safe_fs {

namespace {

constexpr std::string_view kManagedRootFormat = "管理根缺失、不是 canonical 目录或已被替换: {}";

AppError refused(std::string_view path) {
  return AppError::denied(fmt::format(fmt::runtime(kManagedRootFormat), paths::display_path(std::string(path))));
}

std::vector<std::string> components_of(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part.native());
  }
  return parts;
}

}  // namespace

Status verify_managed_root(std::string_view path) {
  const std::filesystem::path given{std::string(path)};
  if (!given.is_absolute()) return fail(refused(path));
  for (const auto& part : given) {
    if (part == "." || part == "..") return fail(refused(path));
  }
  struct stat st {};
  if (::lstat(given.c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, paths::display_path(given)));
  if (!S_ISDIR(st.st_mode)) return fail(refused(path));
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(given.c_str(), nullptr), &std::free);
  if (!canonical) return fail(AppError::io_from_errno(errno, paths::display_path(given)));
  if (components_of(std::filesystem::path(canonical.get())) != components_of(given)) return fail(refused(path));
  return {};
}

Status check_folder_manageable(std::string_view path) {
  auto folder = open_path_on_local_volume(path, CreateMissing::No);
  if (!folder) return fail(std::move(folder.error()));
  return {};
}

}  // namespace vlm::safe_fs
