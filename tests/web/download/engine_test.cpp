// The engine end to end: real HTTPS on 127.0.0.1, files on disk, what the server saw.
#include "web/download/engine.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <optional>
#include <ostream>

#include "download_fixture.hpp"
#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "web/download/fragments.hpp"

namespace vlm::download {
namespace {

using testing::read_file;
using testing::ServedFile;

// Builds at least n bytes: four fixed ones, then letters that depend on their position and repeat
// every 23 bytes. Bytes lost, doubled or shifted by a resume therefore change the content, unless
// the shift is a multiple of 23. An n below 4 still gives 4 bytes.
std::string payload(std::size_t n) {
  std::string s = "PK\x03\x04";
  while (s.size() < n) s.push_back(static_cast<char>('a' + s.size() % 23));
  return s;
}

class DownloadEngine : public testing_support::DownloadWorld {};

TEST_F(DownloadEngine, FetchesVerifiesAndCommitsWithProgress) {
  const std::string body = payload(200000);
  files_.serve("/mod.zip", ServedFile{.body = body, .etag = "\"e1\""});
  start();
  auto t = target("/mod.zip", body);
  auto got = run_http_download(root_, t, recorder(), {});
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(read_file(got->path), body);
  EXPECT_EQ(got->path.filename().string(), got->id + "-mod.zip");
  EXPECT_EQ(got->sha256, *t.hashes.sha256);
  EXPECT_TRUE(got->integrity_verified);
  // A matching hash proves the bytes, not that the content may be installed: review is still
  // required and automatic installation stays off.
  EXPECT_TRUE(got->requires_review);
  EXPECT_FALSE(got->auto_install_allowed);
  EXPECT_EQ(got->warnings.back(), kReviewNote);
  // The commit leaves only the finished file: its sidecar went with it.
  EXPECT_EQ(names_in(folder_of(t)), std::vector<std::string>{got->id + "-mod.zip"});

  const auto seen = reports();
  // Four reports are the least that cover the phases checked below. Downloading may be reported
  // many times, so Verifying is found by counting from the end.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front().phase, DownloadPhase::Connecting);
  EXPECT_EQ(seen[1].phase, DownloadPhase::Downloading);
  EXPECT_EQ(seen[seen.size() - 2].phase, DownloadPhase::Verifying);
  EXPECT_EQ(seen.back().phase, DownloadPhase::Completed);
  EXPECT_EQ(seen.back().downloaded, body.size());
  // The id in the progress JSON is the target's fingerprint, which also names the folder, and not
  // the id in front of the file name.
  EXPECT_EQ(download_progress_json(seen.back()),
            R"({"id":")" + download_fingerprint(t) +
                R"(","phase":"completed","downloaded":200000,"total":200000,"attempt":1})");
  // Range offsets and the expected size count the bytes of the file itself, so the request must
  // ask for an uncompressed reply.
  EXPECT_EQ(files_.seen("/mod.zip").at(0).headers.at("accept-encoding"), "identity");
}

TEST_F(DownloadEngine, ABodyCutMidWayIsResumedWithRangeAndIfRange) {
  const std::string body = payload(300000);
  files_.serve("/mod.zip", ServedFile{.body = body, .etag = "\"e1\"", .cut_after = 120000, .cut_requests = 1});
  start();
  auto got = run_http_download(root_, target("/mod.zip", body), recorder(), {});
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(read_file(got->path), body);
  const auto seen = files_.seen("/mod.zip");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].headers.contains("range"));
  const auto range = seen[1].headers.at("range");
  ASSERT_TRUE(range.starts_with("bytes=")) << range;
  // Skips the six characters of "bytes="; stoull then stops at the dash. The offset is only
  // bounded by the cut at 120000, since it depends on how much reached the fragment, and
  // rebuilding the header shows that the range is open-ended.
  const auto offset = std::stoull(range.substr(6));
  EXPECT_GT(offset, 0u);
  EXPECT_LE(offset, 120000u);
  EXPECT_EQ(range, "bytes=" + std::to_string(offset) + "-");
  // With If-Range, a server whose file has changed sends the whole new file instead of a part that
  // would be joined to old bytes.
  EXPECT_EQ(seen[1].headers.at("if-range"), "\"e1\"");
  bool retried = false;
  for (const auto& r : reports()) retried |= r.phase == DownloadPhase::Retrying;
  EXPECT_TRUE(retried);
}

// The first reply stops after 100 of 300 bytes. The second request asks for everything from 100,
// which would be 100-299, but the reply claims 100-199, so the third starts again without a Range
// header.
TEST_F(DownloadEngine, AResumedReplyWithTheWrongRangeQuarantinesTheFragmentAndStartsOver) {
  const std::string body = payload(300);
  files_.serve(
      "/mod.zip",
      ServedFile{
          .body = body, .etag = "\"e1\"", .cut_after = 100, .cut_requests = 1, .forced_content_range = "bytes 100-199/300"});
  start();
  auto t = target("/mod.zip", body);
  auto got = run_http_download(root_, t, recorder(), {});
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(read_file(got->path), body);
  const auto seen = files_.seen("/mod.zip");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].headers.at("range"), "bytes=100-");
  EXPECT_FALSE(seen[2].headers.contains("range"));
  // The refused fragment stays, marked, and is never resumed again.
  std::string marker_text;
  for (const auto& name : names_in(folder_of(t))) {
    if (name.ends_with(".rejected")) marker_text = read_file(folder_of(t) / name);
  }
  EXPECT_EQ(marker_text, kResumeRejectedText);
}

TEST_F(DownloadEngine, WrongBytesAreQuarantinedNotCommitted) {
  const std::string body = payload(5000);
  files_.serve("/mod.zip", ServedFile{.body = body, .etag = "\"e1\""});
  start();
  auto t = target("/mod.zip", body);
  // The size still matches, so the refusal can come only from the hash check after the whole body
  // has arrived.
  t.hashes.sha256 = std::string(64, '0');
  auto got = run_http_download(root_, t, recorder(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::invalid("下载 hash 校验失败；可疑文件已隔离，不允许自动安装"));
  const auto names = names_in(folder_of(t));
  ASSERT_EQ(names.size(), 3u);  // <id>.json, <id>.part, <id>.rejected
  // names_in sorts, and the three names differ only after the shared 36-character id, so the first
  // name is enough to find the other two.
  const auto id = names[0].substr(0, 36);
  EXPECT_EQ(read_file(folder_of(t) / (id + ".rejected")), "来源 hash 校验失败");
  // The refused bytes stay complete in the fragment but never get the finished file's name.
  EXPECT_EQ(read_file(folder_of(t) / (id + ".part")), body);
  // Only refusals of kind Other are retried: one request.
  EXPECT_EQ(files_.seen("/mod.zip").size(), 1u);
}

// Computes the expected digest with OpenSSL directly, apart from the engine's own hashing.
// EVP_Digest sets len to the real digest size, for SHA-1 20 bytes and so 40 hex digits; the rest
// of the buffer is left out.
std::string openssl_hex(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return util::hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Which of the four source digests is given wrong (none: all four are right).
struct DigestCase {
  std::string name;
  // Holds the lower-case name of the digest to spoil, compared as text in the test; a misspelled
  // name would spoil nothing and the case would then fail.
  std::optional<std::string> wrong;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const DigestCase& c, std::ostream* out) { *out << c.name; }

class SourceDigests : public testing_support::DownloadWorld, public ::testing::WithParamInterface<DigestCase> {};

// The verification pass reads the file once and feeds SHA-256 on one thread and SHA-512, SHA-1
// and MD5 on another; a file several buffers long shows every digest saw every byte in order.
TEST_P(SourceDigests, EverySuppliedDigestIsCheckedOverTheWholeFile) {
  const std::string body = payload(5 * kVerifyBufferBytes + 12345);
  files_.serve("/mod.zip", ServedFile{.body = body, .etag = "\"e1\""});
  start();
  auto t = target("/mod.zip", body);
  // target() fills in SHA-256 only, so the other three are added here. All four are then present
  // in every case, and at most one is wrong.
  t.hashes.sha512 = openssl_hex(EVP_sha512(), body);
  t.hashes.sha1 = openssl_hex(EVP_sha1(), body);
  t.hashes.md5 = openssl_hex(EVP_md5(), body);
  const auto& wrong = GetParam().wrong;
  // An empty optional equals none of these strings, so AllRight changes nothing. The replacements
  // keep the proper length, which makes them wrong by value and not by form.
  if (wrong == "sha256") t.hashes.sha256 = std::string(64, 'a');
  if (wrong == "sha512") t.hashes.sha512 = std::string(128, 'a');
  if (wrong == "sha1") t.hashes.sha1 = std::string(40, 'a');
  if (wrong == "md5") t.hashes.md5 = std::string(32, 'a');
  auto got = run_http_download(root_, t, recorder(), {});
  if (!wrong) {
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(got->sha256, *t.hashes.sha256);
    EXPECT_EQ(got->sha512, openssl_hex(EVP_sha512(), body));
    EXPECT_EQ(read_file(got->path), body);
    return;
  }
  // Whichever digest is wrong, the outcome is the same error and the same three files.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::invalid("下载 hash 校验失败；可疑文件已隔离，不允许自动安装"));
  const auto names = names_in(folder_of(t));
  ASSERT_EQ(names.size(), 3u);  // <id>.json, <id>.part, <id>.rejected
  EXPECT_EQ(read_file(folder_of(t) / (names[0].substr(0, 36) + ".rejected")), "来源 hash 校验失败");
}
INSTANTIATE_TEST_SUITE_P(Cases, SourceDigests,
                         ::testing::Values(DigestCase{"AllRight", std::nullopt}, DigestCase{"WrongSha256", "sha256"},
                                           DigestCase{"WrongSha512", "sha512"}, DigestCase{"WrongSha1", "sha1"},
                                           DigestCase{"WrongMd5", "md5"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DownloadEngine, UnavailableThriceFailsOnTheThirdAttempt) {
  // Three unavailable replies use up the attempts. The error keeps the last status, and the
  // request count must agree with the attempt number in the final report.
  files_.serve("/mod.zip", ServedFile{.body = "x", .leading_statuses = {503, 503, 503}});
  start();
  auto got = run_http_download(root_, target("/mod.zip", "x"), recorder(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::other("下载返回 HTTP 503"));
  EXPECT_EQ(files_.seen("/mod.zip").size(), 3u);
  const auto last = reports().back();
  EXPECT_EQ(last.phase, DownloadPhase::Failed);
  EXPECT_EQ(last.attempt, 3u);
}

// Each /rN points to the one before it and /r1 to the file, so starting at /r5 takes five
// redirects and at /r6 six. The hops beyond /r1 name the mirror host, so the chain also crosses
// hosts, and the last location is relative.
TEST_F(DownloadEngine, FollowsFiveRedirectsButNotSix) {
  const std::string body = payload(1000);
  files_.serve("/mod.zip", ServedFile{.body = body});
  for (int i = 1; i <= 6; ++i) {
    files_.redirect("/r" + std::to_string(i), i == 1 ? "/mod.zip" : "https://mirror.example/r" + std::to_string(i - 1));
  }
  start();
  auto five = run_http_download(root_, target("/r5", body), nullptr, {});
  ASSERT_TRUE(five) << five.error().debug();
  EXPECT_EQ(read_file(five->path), body);
  auto six = run_http_download(root_, target("/r6", body), nullptr, {});
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), AppError::invalid("下载重定向次数过多"));
}

TEST_F(DownloadEngine, ARedirectToALocalAddressIsRefusedBeforeAnyRequest) {
  // The target is a literal private address, so the refusal does not depend on what the test
  // resolver answers.
  files_.redirect("/to-local", "https://10.0.0.1/mod.zip");
  start();
  auto got = run_http_download(root_, target("/to-local", "x"), nullptr, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::denied("拒绝非公网下载地址"));
}

TEST_F(DownloadEngine, AHostResolvingToAPrivateAddressIsRefused) {
  files_.serve("/mod.zip", ServedFile{.body = "x"});
  start();
  // The resolver reads this field at each look-up, so it can change after the server has started.
  resolved_address_ = "10.0.0.1";
  auto got = run_http_download(root_, target("/mod.zip", "x"), nullptr, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::denied(std::string(sources::kNonPublicHostText)));
  // The server is running, so an empty log shows that the refusal came before any request was
  // sent.
  EXPECT_TRUE(files_.seen().empty());
}

// A connection to the download host is kept from a first download; then the host resolves
// elsewhere, and no later download may reach the server over that connection.
TEST_F(DownloadEngine, AKeptConnectionCarriesNoDownloadOfAHostThatNowResolvesElsewhere) {
  const std::string body = payload(1000);
  files_.serve("/first.zip", ServedFile{.body = body});
  files_.serve("/later.zip", ServedFile{.body = body});
  start();
  auto first = run_http_download(root_, target("/first.zip", body), nullptr, {});
  ASSERT_TRUE(first) << first.error().debug();
  // Sets the baseline: the count must still be 1 at the end, when an empty log for the later file
  // also rules out use of the kept connection.
  ASSERT_EQ(https_.server().tls_counts().connections, 1);

  // The address check refuses the new address before any request.
  resolved_address_ = "10.0.0.1";
  auto refused = run_http_download(root_, target("/later.zip", body), nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::denied(std::string(sources::kNonPublicHostText)));

  // An address the check admits, but another one: nothing listens there, so only the kept
  // connection could have carried the download.
  sources::set_test_address_policy([](const url::IpAddress& ip) {
    return ip == *url::parse_ip_literal("127.0.0.1") || ip == *url::parse_ip_literal("127.0.0.2");
  });
  resolved_address_ = "127.0.0.2";
  auto elsewhere = run_http_download(root_, target("/later.zip", body), nullptr, {});
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(files_.seen("/later.zip").empty());
  EXPECT_EQ(https_.server().tls_counts().connections, 1);
}

TEST_F(DownloadEngine, AStalledHostIsABrokenStreamThatResumesNotAHalfHourWait) {
  // The fixture's stall limit is 600 ms and the server pauses for 2500 ms after 40000 bytes, so
  // the engine gives up well before the rest arrives.
  const std::string body = payload(100000);
  files_.serve(
      "/mod.zip",
      ServedFile{.body = body, .etag = "\"e1\"", .stall_after = 40000, .stall_for = std::chrono::milliseconds(2500)});
  start();
  auto got = run_http_download(root_, target("/mod.zip", body), nullptr, {});
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(read_file(got->path), body);
  // The stall ended the first attempt before the server woke up (had the engine waited, that
  // request would have finished the file alone); the second resumed where the first stopped. No
  // wall-clock bound: on a loaded machine it says nothing the request count does not.
  const auto seen = files_.seen("/mod.zip");
  ASSERT_EQ(seen.size(), 2u);
  // Every byte received before the stall was kept, so the offset is exact.
  EXPECT_EQ(seen[1].headers.at("range"), "bytes=40000-");
}

TEST_F(DownloadEngine, ACancelledDownloadLeavesItsFragmentAndTheNextOneResumes) {
  const std::string body = payload(100000);
  files_.serve(
      "/mod.zip",
      ServedFile{.body = body, .etag = "\"e1\"", .stall_after = 30000, .stall_for = std::chrono::milliseconds(1500)});
  start();
  // Widens the stall window to 30 seconds, so the server's 1500 ms pause cannot end the attempt as
  // a stall before the cancel does.
  root_.stall = http::StallLimit{1, std::chrono::seconds(30)};
  // The cancel comes once the 30000 bytes before the stall are on disk, as a user's would while
  // the server holds the rest back.
  std::stop_source stop;
  const auto record = recorder();
  // Wraps the recorder so that reports are still collected. The lambda refers to record and stop,
  // which must outlive the download call. Later reports may request the stop again, which has no
  // further effect.
  const ProgressSink cancel_at_stall = std::make_shared<std::function<void(const DownloadProgress&)>>(
      [&](const DownloadProgress& p) {
        (*record)(p);
        if (p.phase == DownloadPhase::Downloading && p.downloaded >= 30000) stop.request_stop();
      });
  auto t = target("/mod.zip", body);
  auto first = run_http_download(root_, t, cancel_at_stall, stop.get_token());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(reports().back().phase, DownloadPhase::Cancelled);

  // Serves the same body without the pause and under the same ETag, so the fragment on disk still
  // belongs to this file and can be resumed.
  files_.serve("/mod.zip", ServedFile{.body = body, .etag = "\"e1\""});
  auto second = run_http_download(root_, t, nullptr, {});
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(read_file(second->path), body);
  // Takes the newest request, because the path was already asked for by the cancelled download.
  EXPECT_EQ(files_.seen("/mod.zip").back().headers.at("range"), "bytes=30000-");
}

TEST_F(DownloadEngine, ASizeThatDisagreesWithTheSourceWritesNothing) {
  files_.serve("/mod.zip", ServedFile{.body = std::string(10, 'x')});
  start();
  // The source claims 12 bytes while the server sends 10, so the disagreement shows in the reply
  // before any content is stored.
  auto t = target("/mod.zip", std::string(12, 'x'));
  auto got = run_http_download(root_, t, nullptr, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::invalid("响应大小与来源文件大小不符"));
  // Listing a missing folder would throw, so the target's folder must exist by now and hold
  // neither fragment nor sidecar.
  EXPECT_TRUE(names_in(folder_of(t)).empty());
}

TEST_F(DownloadEngine, AContentCodingIsRefused) {
  // Size and body match the target; the Content-Encoding header alone causes the refusal.
  files_.serve("/mod.zip", ServedFile{.body = "x", .content_encoding = "gzip"});
  start();
  auto got = run_http_download(root_, target("/mod.zip", "x"), nullptr, {});
  EXPECT_EQ(got.error(), AppError::invalid("下载响应不得使用 Content-Encoding，无法安全验证 Range/大小"));
}

TEST(DownloadFingerprint, EqualTargetsShareOneAndWebModeIsSeparate) {
  DownloadTarget a;
  a.url = "https://files.example/a.zip";
  a.file_name = "a.zip";
  DownloadTarget b = a;
  EXPECT_EQ(download_fingerprint(a), download_fingerprint(b));
  b.mode = DownloadMode::Web;
  EXPECT_NE(download_fingerprint(a), download_fingerprint(b));
  DownloadTarget receipt = a;
  receipt.mode = DownloadMode::Receipt;
  // In Receipt mode two calls for the same target differ, so the value cannot be computed again
  // later to find the same folder.
  EXPECT_NE(download_fingerprint(receipt), download_fingerprint(receipt));
  // Its folder must be one the Mods library accepts downloads from: 32 hex digits.
  const std::string fingerprint = download_fingerprint(receipt);
  EXPECT_EQ(fingerprint.size(), 32u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos) << fingerprint;
}

TEST(EnsureDiskSpace, NamesNeededAndAvailableBytes) {
  // Available bytes come first and needed bytes second, and an exact fit is enough. The message
  // names them the other way round: 10 needed, 9 available.
  EXPECT_TRUE(ensure_disk_space(10, 10));
  EXPECT_EQ(ensure_disk_space(9, 10).error(), AppError::invalid("磁盘空间不足：需要 10 字节，可用 9 字节"));
}

}  // namespace
}  // namespace vlm::download
