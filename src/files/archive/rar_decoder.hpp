// RAR data where the 7-Zip that the program runs has no RAR codec (Debian's 7zz is built without
// it): RAR 5 archives are decoded in this process by libarchive, fed from the program's own
// handle of the private copy under the re-read budget; RAR 1.5-4 archives by `unar` as a child
// process writing the members' data to its standard output as 7-Zip's "-so" does. (Debian's
// libarchive refuses solid RAR 4 archives and decodes some PPMd and multi-block LZ ones wrongly;
// unar reads them all, but not RAR 5.) Either way the members come out in archive order and are cut and
// checked by the catalogue that the program's own RAR reader built: a member the decoder gives
// that the listing lacks, or one whose name, kind or size differs, is refused.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/child_process.hpp"
#include "files/archive/catalog.hpp"
#include "files/archive/verified_copy.hpp"

namespace vlm::archive {

// The members of an archive as a decoder hands them out, one after another.
class DecodedMembers {
 public:
  virtual ~DecodedMembers() = default;
  // Moves to the next member, which must be `expected`; its data follows through data().
  virtual Status begin(const ArchiveEntry& expected) = 0;
  virtual ByteReader& data() = 0;
  // After the last member: nothing may follow.
  virtual Status finish() = 0;
  // The decoder's own refusal of the current member's data (its CRC-32 failed), which the
  // consumer met as a failed read: it is reported as it is.
  virtual std::optional<AppError> data_refusal() const { return std::nullopt; }
};

// `consumed` (the consumer's result for the current member), or the decoder's own refusal that
// made it fail.
Status member_outcome(const DecodedMembers& members, Status consumed);

// Which program decodes a RAR copy.
enum class RarDecoder { SevenZip, Libarchive, Unar };

// The decoder for the copy: 7-Zip when `seven_zip_reads` this RAR version, otherwise libarchive
// for RAR 5 and unar for RAR 1.5-4.
RarDecoder choose_rar_decoder(const VerifiedArchiveCopy& copy, bool seven_zip_reads);

// Decodes a RAR 5 copy with libarchive in this process and gives its members to `consume`. The time
// limit and cancellation are checked at every read of the copy and every piece of output.
Status decode_rar_in_process(const VerifiedArchiveCopy& copy, const std::stop_token& cancel,
                             std::chrono::steady_clock::duration time_limit,
                             const std::function<Status(DecodedMembers&)>& consume);

// The command of unar writing every member's data to standard output: found on PATH, standard
// input on /dev/null (it can never ask for a password), minimal environment.
Result<platform::ChildCommand> locate_unar();

// "7-Zip 解压失败（libarchive: Invalid header）": a decoder that gave up on the data.
AppError rar_decoder_failure(std::string_view decoder, std::string_view detail);

#ifdef VLM_TEST_BUILD
// Tests run a stand-in for unar, as they do for 7-Zip.
void set_unar_program_for_tests(std::optional<std::string> program);
#endif

}  // namespace vlm::archive
