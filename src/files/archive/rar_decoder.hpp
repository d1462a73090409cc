// RAR data where the 7-Zip that the program runs has no RAR codec (Debian's 7zz is built without
// it): RAR 5 archives are decoded by bsdtar (libarchive-tools), RAR 1.5-4 archives by unar. Each
// is a child process writing the members' data to its standard output as 7-Zip's "-so" does,
// supervised as 7-Zip is, and held to an address space that stands for 7-Zip's "-smemx256m":
// 256 MiB for decoding on top of what the program maps for itself before it does any work. No
// RAR data is decoded in this process, so a decoder that crashes or runs away on an archive from
// a mod site fails that one read and nothing else. (Debian's libarchive refuses solid RAR 4
// archives and decodes some PPMd and multi-block LZ ones wrongly; unar reads them all, but not
// RAR 5.) The members come out in archive order and are cut and checked by the catalogue that the
// program's own RAR reader built; bsdtar, which is asked for the members with data by name, first
// lists what it finds, and that listing is held against the catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/child_process.hpp"
#include "files/archive/catalog.hpp"
#include "files/archive/verified_copy.hpp"

namespace vlm::archive {

// Which program decodes a RAR copy.
enum class RarDecoder { SevenZip, Bsdtar, Unar };

// The decoder for the copy: 7-Zip when `seven_zip_reads` this RAR version, otherwise bsdtar for
// RAR 5 and unar for RAR 1.5-4.
RarDecoder choose_rar_decoder(const VerifiedArchiveCopy& copy, bool seven_zip_reads);

// The refusal of a decoder's output that the catalogue does not account for.
inline constexpr std::string_view kOutputBeyondCatalogue = "7-Zip 输出超过已验证的归档大小";

// What a RAR decoder child may map beyond its own baseline: the 256 MiB of 7-Zip's "-smemx256m".
inline constexpr std::uint64_t kRarDecoderMemory = 256ull << 20;

// The command of bsdtar writing the data of `members` (the listing's files that are not empty,
// in its order) to standard output, in archive order. Their names go to the file "members" in the
// copy's folder, each as a pattern that matches only itself. Folders and empty files are not
// asked for: they have no data, and Debian's bsdtar fails on every RAR 5 folder and may give
// bytes of nowhere for an empty stored file. An empty `members` would ask for everything, so
// callers start no data run then. Its standard error goes to a file in the same folder, for
// bsdtar_data_refusal. The first call for a bsdtar program measures its baseline (several short
// runs of "bsdtar --version"). Writes to the copy's folder.
Result<platform::ChildCommand> prepare_bsdtar(const VerifiedArchiveCopy& copy, const std::vector<std::string>& members,
                                              const std::stop_token& cancel);

// The command of bsdtar listing the copy's members as libarchive reads them, one line each, in
// archive order, with kind and size ("-t -v"; owners as numbers, so that every column before the
// name is one word). Nothing is decoded but what a solid archive needs to pass over its members.
// Its standard error goes to the same file as prepare_bsdtar's, for bsdtar_data_refusal.
Result<platform::ChildCommand> prepare_bsdtar_listing(const VerifiedArchiveCopy& copy, const std::stop_token& cancel);

// One member as bsdtar lists it: its name (bsdtar's escapes undone), whether it is a folder, a
// file or something else, and its size.
struct ListedMember {
  enum class Kind { File, Folder, Other };
  std::string name;
  Kind kind = Kind::File;
  std::uint64_t size = 0;
  bool operator==(const ListedMember&) const = default;
};
// A line of that listing without its line end; none for one that is not such a line.
std::optional<ListedMember> parse_bsdtar_listing_line(std::string_view line);

// Reads the listing from `out` to its end and holds it against the catalogue (its entries in
// archive order): a member that the catalogue lacks (a name it does not have, or has fewer times),
// one of a kind it cannot hold, a line that is not a member, and data in a member that the
// catalogue has as a folder or an empty file, all refuse the archive as output beyond it.
Status check_bsdtar_listing(ByteReader& out, const std::vector<const ArchiveEntry*>& catalogue);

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
