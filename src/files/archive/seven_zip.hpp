// The 7-Zip program as a child process: found in the resource folder "seven-zip" or on PATH,
// started against the private copy of an archive with a fixed command line, a minimal
// environment, a time limit and cancellation; its standard output is cut into entries by the
// catalogue that the program's own readers built and every byte goes through the per-entry
// consumer (or the tar reader). Output beyond the catalogue, a RAR entry whose CRC-32 differs and
// a non-zero exit are refusals.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/child_process.hpp"
#include "files/archive/catalog.hpp"
#include "files/archive/rar_reader.hpp"
#include "files/archive/verified_copy.hpp"

namespace vlm::archive {

// The process-wide resource folder, set once by the application's setup; later calls change
// nothing.
void set_resource_folder(const std::filesystem::path& folder);
std::optional<std::filesystem::path> resource_folder();

// The command of 7-Zip (`7zz`): standard input on /dev/null, minimal environment.
Result<platform::ChildCommand> locate_7zip();

// Whether a 7-Zip reads RAR 1.5-4 (format "Rar" with the codecs Rar1 to Rar3) and RAR 5 (format
// "Rar5" with the codec Rar5), as its "i" command lists them. Debian's 7zz has neither.
struct SevenZipRarFormats {
  bool rar4 = false;
  bool rar5 = false;
  bool operator==(const SevenZipRarFormats&) const = default;
};
SevenZipRarFormats parse_seven_zip_formats(std::string_view output);
// Asks the program once and keeps the answer while the program file stays the same; a program
// that fails to answer reads no RAR and is asked again next time. Fails only when cancelled.
Result<SevenZipRarFormats> seven_zip_rar_formats(const platform::ChildCommand& command, const std::stop_token& cancel);

// 7-Zip gets ten minutes plus one second for every 4 MiB of archive: far beyond any honest run,
// short enough that a program that hangs cannot hold the archive lock forever.
inline constexpr std::chrono::seconds kSevenZipBaseTimeLimit{600};
inline constexpr std::uint64_t kSevenZipBytesPerSecond = 4 * 1024 * 1024;
std::chrono::seconds seven_zip_time_limit(std::uint64_t archive_size);

// The RAR data check: 7-Zip decompresses the copy and every entry's bytes pass the consumer and
// its CRC-32 check. `type_switch` is "-trar" or "-trar5". A 7-Zip without that RAR format hands
// the work to Debian's RAR decoders (rar_decoder.hpp), under the same checks; so does extraction.
Status run_7zip_stream(const VerifiedArchiveCopy& copy, std::string_view type_switch, std::vector<RarEntry> entries,
                       ArchiveCatalog& catalog);
// Extraction: 7-Zip decompresses the copy and the consumer writes the entries into staging.
Status run_7zip_extract(const VerifiedArchiveCopy& copy, std::string_view kind, const std::vector<ArchiveEntry>& entries,
                        ArchiveCatalog& catalog);

// The single top-level folder shared by the names, ignoring "__MACOSX"; none for a top-level
// file, two different folders or no names.
std::optional<std::string> archive_common_root(const std::vector<std::string>& names);

// "7-Zip 解压失败（exit code: 2）"
std::string seven_zip_exit_text(const platform::ChildExit& exit);

#ifdef VLM_TEST_BUILD
// Tests run a stand-in program with the same command line, and shorten the time limit.
void set_seven_zip_program_for_tests(std::optional<std::string> program);
void set_seven_zip_time_limit_for_tests(std::optional<std::chrono::milliseconds> limit);
// Forgets the resource folder, so that a test can watch the application's setup name it.
void reset_resource_folder_for_tests();
#endif

}  // namespace vlm::archive
