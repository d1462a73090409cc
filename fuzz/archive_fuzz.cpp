// libFuzzer entry points for the archive readers: each input is an archive of one kind, read
// from a memory file through the same budgeted reader and consumer as a real read. Which reader
// a binary exercises is chosen at build time (VLM_FUZZ_ARCHIVE_KIND).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/platform/unique_fd.hpp"
#include "files/archive/budgeted_reader.hpp"
#include "files/archive/catalog.hpp"
#include "files/archive/rar_reader.hpp"
#include "files/archive/sevenz_reader.hpp"
#include "files/archive/tar_reader.hpp"
#include "files/archive/zip_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm::archive;
  vlm::platform::UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
  if (!fd) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd.get(), data + done, size - done);
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  // A small disk budget keeps decompression bombs within what a fuzzing run can afford.
  auto catalog = new_archive_catalog(std::nullopt, 64ull << 20, {});
  if (!catalog) return 0;
  catalog->requested_members = std::map<std::string, std::uint64_t>{{"readme.txt", 4096}};
  BudgetedReader reader(fd.get(), size, {});
#if VLM_FUZZ_ARCHIVE_KIND == 1
  (void)read_zip_catalog(reader, *catalog);
#elif VLM_FUZZ_ARCHIVE_KIND == 2
  (void)read_7z_catalog(reader, size, *catalog);
#elif VLM_FUZZ_ARCHIVE_KIND == 3
  (void)read_tar_catalog(reader, *catalog);
#else
  (void)read_rar_catalog(reader, size);
#endif
  return 0;
}
