// RAR data where the 7-Zip that the program runs has no RAR codec (Debian's 7zz is built without
// it): RAR 5 archives are decoded by bsdtar (libarchive-tools), RAR 1.5-4 archives by unar. Each
// is a child process writing the members' data to its standard output as 7-Zip's "-so" does,
// supervised as 7-Zip is, and held to an address space that stands for 7-Zip's "-smemx256m":
// 256 MiB for decoding on top of what the program maps for itself before it does any work. No
// RAR data is decoded in this process, so a decoder that crashes or runs away on an archive from
// a mod site fails that one read and nothing else. (Debian's libarchive refuses solid RAR 4
// archives and decodes some PPMd and multi-block LZ ones wrongly; unar reads them all, but not
// RAR 5.) The members come out in archive order and are cut and checked by the catalogue that the
// program's own RAR reader built.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/platform/child_process.hpp"
#include "files/archive/verified_copy.hpp"

namespace vlm::archive {

// Which program decodes a RAR copy.
enum class RarDecoder { SevenZip, Bsdtar, Unar };

// The decoder for the copy: 7-Zip when `seven_zip_reads` this RAR version, otherwise bsdtar for
// RAR 5 and unar for RAR 1.5-4.
RarDecoder choose_rar_decoder(const VerifiedArchiveCopy& copy, bool seven_zip_reads);

// What a RAR decoder child may map beyond its own baseline: the 256 MiB of 7-Zip's "-smemx256m".
inline constexpr std::uint64_t kRarDecoderMemory = 256ull << 20;

// The command of bsdtar writing the data of `members` (the listing's files that are not empty,
// in its order) to standard output, in archive order. Their names go to the file "members" in the
// copy's folder, each as a pattern that matches only itself. Folders and empty files are not
// asked for: they have no data, and Debian's bsdtar fails on every RAR 5 folder and may give
// bytes of nowhere for an empty stored file. An empty `members` would ask for everything, so
// callers start no decoder then. Its standard error goes to a file in the same folder, for
// bsdtar_data_refusal. The first call for a bsdtar program measures its baseline (several short
// runs of "bsdtar --version"). Writes to the copy's folder.
Result<platform::ChildCommand> prepare_bsdtar(const VerifiedArchiveCopy& copy, const std::vector<std::string>& members,
                                              const std::stop_token& cancel);

// libarchive's refusal of a member's data, from what a failed bsdtar run on the copy said: a
// member whose data fails its CRC-32 is refused as the catalogue's own CRC check refuses it
// (bsdtar withholds the last piece of such a member, so the check never sees it whole). None for
// any other failure. Reads the copy's folder.
std::optional<AppError> bsdtar_data_refusal(const VerifiedArchiveCopy& copy);

// The command of unar writing every member's data to standard output, with the decoder's
// address-space limit; the first call for a unar program measures its baseline ("unar -v").
Result<platform::ChildCommand> locate_unar(const std::stop_token& cancel);

#ifdef VLM_TEST_BUILD
// Tests run stand-ins for unar and bsdtar, as they do for 7-Zip.
void set_unar_program_for_tests(std::optional<std::string> program);
void set_bsdtar_program_for_tests(std::optional<std::string> program);
#endif

}  // namespace vlm::archive
