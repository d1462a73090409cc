/*
 * Checks which jars yield a Fabric manifest, and whether the others count as absent, invalid or
 * over a limit. A python3 script writes the jars into a temporary folder before the fixture's test
 * runs; read() then opens one by name and hands its descriptor and size to the reader. The script
 * damages some jars after writing them, so that a single header field is wrong while the rest
 * stays valid. The size and end record tests need no jar and work on plain numbers and bytes in
 * memory.
 */
#include "mods/diagnostics_fabric_manifest/fabric_mod_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace vlm::diagnostics {
namespace {

namespace fs = std::filesystem;
using Status = ManifestOutcome::Status;

// Writes the jars of the table: most with python3's zipfile, the malformed ones byte by byte.
constexpr const char* kJarWriter = R"PY(
import os, struct, sys, zipfile, zlib
out = sys.argv[1]
def manifest(id="foo", version="1.0.0", schema=1, pad=0):
    text = '{"schemaVersion": %s, "id": "%s", "version": "%s"}' % (schema, id, version)
    return (text + " " * max(0, pad - len(text))).encode()
def jar(name, entries, method=zipfile.ZIP_DEFLATED, prefix=b""):
    with open(os.path.join(out, name), "wb") as f:
        f.write(prefix)
        with zipfile.ZipFile(f, "w", method) as z:
            for name_or_info, data in entries:
                z.writestr(name_or_info, data)
def info(name, data, extra=b"", method=zipfile.ZIP_DEFLATED, external=0):
    i = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
    i.compress_type = method
    i.extra = extra
    i.external_attr = external
    i.create_system = 3
    return (i, data)
def patch(name, at_from_start, data):
    path = os.path.join(out, name)
    b = bytearray(open(path, "rb").read())
    b[at_from_start:at_from_start + len(data)] = data
    open(path, "wb").write(bytes(b))
def raw(name, data, descriptor_signature):
    # One stored entry with flag bit 3: zero CRC and sizes locally, then the data descriptor.
    crc = zlib.crc32(data) & 0xffffffff
    n = b"fabric.mod.json"
    local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 10, 8, 0, 0, 0, 0, 0, 0, len(n), 0) + n
    desc = (struct.pack("<I", 0x08074b50) if descriptor_signature else b"") + struct.pack("<III", crc, len(data), len(data))
    body = local + data + desc
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 10, 8, 0, 0, 0, crc, len(data), len(data), len(n), 0, 0, 0, 0, 0, 0) + n
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(central), len(body), 0)
    open(os.path.join(out, name), "wb").write(body + central + end)

jar("present", [("fabric.mod.json", manifest()), ("a/B.class", b"x" * 100)])
open(os.path.join(out, "empty"), "wb").write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0, 0, 0, 0, 0))
with zipfile.ZipFile(os.path.join(out, "two_manifests"), "w") as z:
    import warnings; warnings.simplefilter("ignore")
    z.writestr("fabric.mod.json", manifest()); z.writestr("fabric.mod.json", manifest())
jar("manifest_65537", [("fabric.mod.json", manifest(pad=65537))], zipfile.ZIP_STORED)
jar("manifest_65536", [("fabric.mod.json", manifest(pad=65536))], zipfile.ZIP_STORED)
jar("ratio_over_100", [("fabric.mod.json", manifest(pad=10240))])
jar("stub_before", [("fabric.mod.json", manifest())], prefix=b"#!/bin/sh\nexit 0\n")
jar("in_folder", [("META-INF/fabric.mod.json", manifest()), ("x.txt", b"x")])
jar("upper_case", [("Fabric.mod.json", manifest())])
jar("zip64_extra", [info("other.txt", b"x", extra=struct.pack("<HHQ", 1, 8, 1)), info("fabric.mod.json", manifest())])
jar("unix_extra", [info("fabric.mod.json", manifest(), extra=struct.pack("<HHII", 0x000d, 8, 0, 0))])
# Extra fields: records the manifest's entry may not carry but another entry may, blocks that are
# no whole records, and a local header that differs from its central entry.
unix = struct.pack("<HHII", 0x000d, 8, 0, 0)
aes = struct.pack("<HHH2sBH", 0x9901, 7, 2, b"AE", 3, 8)
unicode_path = struct.pack("<HHBI", 0x7075, 5 + 15, 1, zlib.crc32(b"fabric.mod.json")) + b"fabric.mod.json"
asi_unix = struct.pack("<HHIHIHH", 0x756e, 14, 0, 0o100644, 0, 0, 0)
timestamp = struct.pack("<HHBI", 0x5455, 5, 1, 0)
jar("unix_extra_other", [info("other.txt", b"x", extra=unix), info("fabric.mod.json", manifest())])
jar("aes_extra_other", [info("other.txt", b"x", extra=aes), info("fabric.mod.json", manifest())])
jar("aes_extra", [info("fabric.mod.json", manifest(), extra=aes)])
jar("unicode_path_extra", [info("fabric.mod.json", manifest(), extra=unicode_path)])
jar("asi_unix_extra", [info("fabric.mod.json", manifest(), extra=asi_unix)])
jar("timestamp_extra", [info("fabric.mod.json", manifest(), extra=timestamp)])
jar("stray_extra_byte", [info("other.txt", b"x", extra=timestamp + b"\0"), info("fabric.mod.json", manifest())])
jar("overrun_extra", [info("other.txt", b"x", extra=struct.pack("<HHB", 0x5455, 9, 1)), info("fabric.mod.json", manifest())])
# The manifest comes first: its local header's extra field starts at 30 + 15.
jar("local_unix_extra", [info("fabric.mod.json", manifest(), extra=timestamp)])
patch("local_unix_extra", 45, struct.pack("<H", 0x000d))
jar("directory_attr", [info("fabric.mod.json", manifest(), external=(0o040755 << 16) | 0x10)])
jar("schema_2", [("fabric.mod.json", manifest(schema=2))])
jar("upper_id", [("fabric.mod.json", manifest(id="Foo"))])
jar("bom", [("fabric.mod.json", b"\xef\xbb\xbf" + manifest())])
jar("extra_members", [("fabric.mod.json", b'{"schemaVersion": 1, "id": "foo", "version": "v2", "name": "Foo", "depends": {"a": "*"}}')])
jar("two_ids", [("fabric.mod.json", b'{"schemaVersion": 1, "id": "foo", "id": "bar", "version": "1"}')])
jar("after_end", [("fabric.mod.json", manifest())])
open(os.path.join(out, "after_end"), "ab").write(b"junk")
jar("bad_crc", [("fabric.mod.json", manifest())], zipfile.ZIP_STORED)
data = open(os.path.join(out, "bad_crc"), "rb").read()
central = data.rfind(struct.pack("<I", 0x02014b50))
patch("bad_crc", 14, b"\0\0\0\0"); patch("bad_crc", central + 16, b"\0\0\0\0")
jar("local_differs", [("fabric.mod.json", manifest())], zipfile.ZIP_STORED)
patch("local_differs", 14, b"\1\2\3\4")
raw("descriptor_signed", manifest(), True)
raw("descriptor_bare", manifest(), False)
)PY";

// GoogleTest makes a new fixture for every TEST_F, and each one runs the whole script again.
// Keeping the jar cases in one table means python3 is started once for all of them.
class FabricModJson : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path script = tmp_.path() / "jars.py";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream still open at the system() call could leave python3 with a partial script.
    std::ofstream(script) << kJarWriter;
    // The single quotes keep a temporary path with spaces together as one argument.
    const std::string command = "python3 '" + script.string() + "' '" + tmp_.path().string() + "'";
    // An exception in the script gives a non-zero exit. A fatal failure in SetUp also keeps the
    // test body from running, so a missing jar is not mistaken for a wrong outcome.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  ManifestOutcome read(const std::string& name) {
    const fs::path path = tmp_.path() / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_GE(fd, 0) << name;
    struct stat st {};
    ::fstat(fd, &st);
    // The size comes from the same open descriptor that is read, so both describe one file. The
    // descriptor belongs to this function and is closed only after the result has been built.
    const auto result = read_fabric_mod_json(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
    return result;
  }

  vlm::testing::TempDir tmp_;
};

TEST_F(FabricModJson, JarsGiveTheirOutcome) {
  struct Case {
    // The name the script gave the file, without a .jar ending. The reader gets a descriptor and
    // never sees the name.
    std::string jar;
    Status status;
  };
  // The manifest may have 65536 bytes and not one more; both boundary jars are stored
  // uncompressed, so compression plays no part in them. ratio_over_100 is only 10240 bytes, mostly
  // spaces, and is Limited because it shrinks too much. A jar without fabric.mod.json at its root,
  // in exactly that spelling, is Absent, whereas extra bytes before the first entry or after the
  // end record make it Invalid.
  const std::vector<Case> cases = {
      {"present", Status::Present},
      {"empty", Status::Absent},
      {"two_manifests", Status::Invalid},
      {"manifest_65537", Status::Limited},
      {"manifest_65536", Status::Present},
      {"ratio_over_100", Status::Limited},
      {"stub_before", Status::Invalid},
      {"in_folder", Status::Absent},
      {"upper_case", Status::Absent},
      {"zip64_extra", Status::Invalid},
      {"unix_extra", Status::Invalid},
      {"directory_attr", Status::Invalid},
      {"schema_2", Status::Invalid},
      {"upper_id", Status::Invalid},
      {"bom", Status::Invalid},
      {"extra_members", Status::Present},
      {"two_ids", Status::Invalid},
      {"after_end", Status::Invalid},
      {"bad_crc", Status::Invalid},
      {"local_differs", Status::Invalid},
      {"descriptor_signed", Status::Present},
      {"descriptor_bare", Status::Present},
      // Other entries are screened only for ZIP64 and for records that do not fit; the
      // manifest's entry, central and local, also for Unix, Unicode-path, ASi Unix and AES.
      {"unix_extra_other", Status::Present},
      {"aes_extra_other", Status::Present},
      {"aes_extra", Status::Invalid},
      {"unicode_path_extra", Status::Invalid},
      {"asi_unix_extra", Status::Invalid},
      {"timestamp_extra", Status::Present},
      {"stray_extra_byte", Status::Invalid},
      {"overrun_extra", Status::Invalid},
      {"local_unix_extra", Status::Invalid},
  };
  // bad_crc zeroes the checksum in the local and the central header alike, so they agree and only
  // a comparison with the data reveals it; local_differs changes the local copy alone.
  // local_unix_extra turns the timestamp record into a Unix one at offset 45, which is 30 header
  // bytes plus 15 for the name. Its central entry stays acceptable, so the local extra field must
  // be screened too.
  for (const auto& c : cases) EXPECT_EQ(read(c.jar).status, c.status) << c.jar;
  EXPECT_EQ(read("present"), (ManifestOutcome{Status::Present, "foo", "1.0.0"}));
  // The manifest also has name and depends members. They do not disturb the reading, and the
  // version need not start with a digit.
  EXPECT_EQ(read("extra_members").version, "v2");
}

// With -1 as the handle no read could succeed. The first size is 4 GiB, one more than 32 bits can
// hold.
TEST(FabricModJsonSizes, TooLargeFileIsLimitedUnread) {
  // The size alone decides; the handle is never read.
  EXPECT_EQ(read_fabric_mod_json(-1, std::uint64_t{1} << 32).status, Status::Limited);
  // 21 bytes are one too few for the 22-byte end record that even an empty archive has, so the
  // file is Invalid and not Absent.
  EXPECT_EQ(read_fabric_mod_json(-1, 21).status, Status::Invalid);
}

TEST(ZipRecords, EndRecords) {
  // The smallest end record: 22 bytes beginning with the signature PK 5 6, with a comment length
  // of zero in its last two bytes.
  std::vector<std::uint8_t> tail(22, 0);
  tail[0] = 0x50, tail[1] = 0x4b, tail[2] = 0x05, tail[3] = 0x06;
  EXPECT_EQ(find_end_of_central_directory(tail), std::vector<std::size_t>{0});
  // A comment holding a second end record that also ends at the end: two positions.
  std::vector<std::uint8_t> nested = tail;
  // The comment length is stored low byte first at offset 20. Set to 22, it makes the outer record
  // reach 22 + 22 = 44, the end of the buffer. The inner record starts at 22 with no comment and
  // ends there as well, so both fit and both positions are returned, in ascending order.
  nested[20] = 22;
  nested.insert(nested.end(), tail.begin(), tail.end());
  EXPECT_EQ(find_end_of_central_directory(nested), (std::vector<std::size_t>{0, 22}));
}

}  // namespace
}  // namespace vlm::diagnostics
