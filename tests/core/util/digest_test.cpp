#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/util/digest.hpp"
#include "core/util/text_codec.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::util {
namespace {

using vlm::testing::TempDir;

constexpr std::string_view kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct Fd {
  explicit Fd(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

TEST(Digest, KnownVectorsInMemory) {
  EXPECT_EQ(sha256_hex_of_reader_range(""), kEmpty);
  EXPECT_EQ(sha256_hex_of_reader_range("abc"), kAbc);
}

TEST(Digest, FileAcrossTwoBufferChunksMatchesInMemory) {
  TempDir tmp;
  std::string bytes(kDigestReadBufferSize + 1, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  vlm::testing::write_file(tmp / "f", bytes);
  Fd f(tmp / "f");
  const auto hex = sha256_hex_of_file(f.fd).value();
  EXPECT_EQ(hex, sha256_hex_of_reader_range(bytes));
  EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(hex.size(), 64u);
}

TEST(Digest, LimitedReadStopsAtTheLimit) {
  TempDir tmp;
  const std::string bytes = "0123456789abcdefghij";
  vlm::testing::write_file(tmp / "f", bytes);
  struct Case {
    std::uint64_t limit;
    std::string_view expected_input;
  };
  for (const auto& c : {Case{10, "0123456789"}, Case{0, ""}, Case{1000, bytes}}) {
    Fd f(tmp / "f");
    EXPECT_EQ(sha256_hex_of_file_limited(f.fd, c.limit).value(), sha256_hex_of_reader_range(c.expected_input)) << c.limit;
  }
  Fd f(tmp / "f");
  ASSERT_TRUE(sha256_hex_of_file_limited(f.fd, 10));
  // The limited read leaves the rest unread: the file position is right after the limit.
  EXPECT_EQ(sha256_hex_of_file(f.fd).value(), sha256_hex_of_reader_range("abcdefghij"));
}

TEST(Digest, ReadErrorIsReturned) {
  TempDir tmp;
  Fd dir(tmp.path());  // reading a directory fails with EISDIR
  auto r = sha256_hex_of_file(dir.fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(Digest, ARaisedStopEndsTheHashBeforeItsNextRead) {
  TempDir tmp;
  vlm::testing::write_file(tmp / "f", std::string(kDigestReadBufferSize * 2, 'x'));
  std::stop_source stop;
  stop.request_stop();
  for (const bool limited : {false, true}) {
    Fd f(tmp / "f");
    auto r = limited ? sha256_hex_of_file_limited(f.fd, kDigestReadBufferSize, stop.get_token())
                     : sha256_hex_of_file(f.fd, stop.get_token());
    ASSERT_FALSE(r) << limited;
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << limited;
    EXPECT_EQ(::lseek(f.fd, 0, SEEK_CUR), 0) << limited;
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FF10").value(), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

}  // namespace
}  // namespace vlm::util

namespace vlm::util {
namespace {

TEST(PercentDecode, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%20b", "a b"}, {"%41%4a%4A", "AJJ"}, {"100%", "100%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"%2F..", "/.."}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

}  // namespace
}  // namespace vlm::util
