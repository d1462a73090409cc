/*
 * Tells whether a payload is an archive, by its first bytes for one extension and through the
 * archive layer's detection for the rest.
 */
#include "mods/install_library/payload_kind.hpp"

#include "core/platform/fd_io.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/ascii_text.hpp"
#include "files/archive/intake.hpp"

namespace vlm::install_library {

namespace {

constexpr std::string_view kPakExtension = ".pak";
constexpr std::size_t kZipHeaderBytes = 4;
constexpr std::string_view kZipLocalHeader{"PK\x03\x04", 4};
constexpr std::string_view kZipEmptyHeader{"PK\x05\x06", 4};

}  // namespace

Result<bool> is_library_payload_archive(const LibraryInstallEntry& entry) {
  auto file = safe_fs::open_file_read(entry.payload_path.native());
  if (!file) return fail(std::move(file.error()));
  if (util::ends_with_ignoring_ascii_case(entry.filename, kPakExtension)) {
    // Game packages often use this extension for their own format; only a ZIP header makes it one.
    std::string head;
    if (auto read = platform::read_up_to(file->get(), kZipHeaderBytes, head); !read) return fail(std::move(read.error()));
    // A payload of fewer than four bytes leaves head shorter too, so it matches neither header and
    // is not an archive.
    return head == kZipLocalHeader || head == kZipEmptyHeader;
  }
  auto kind = archive::detect_archive_kind(entry.filename, file->get());
  if (kind) return true;
  // Unsupported is the answer no; other errors go to the caller, so that a failed detection is not
  // taken for that answer.
  if (kind.error().kind() == ErrorKind::Unsupported) return false;
  return fail(std::move(kind.error()));
}

}  // namespace vlm::install_library
