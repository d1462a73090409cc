/*
 * Drives PageWriter over real files and inspects the pages it produces. Full pages go to a
 * callback while reading continues, and the last one is fetched with take_page. Trouble with a
 * single file becomes a status and notes in its record, whereas cancellation ends the whole run
 * with an error. The decoding tests compare lines with fixed expectations or with what Node makes
 * of the same bytes.
 */
#include "mods/diagnostics/log_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/util/program_stop.hpp"
#include "fakes/node_scripts.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::diagnostics {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The stream closes on return, so the bytes are on file before a reader opens it.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Content and last-write time of every file under the folder, to prove a reading wrote nothing.
std::map<std::string, std::string> digest_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat describes a link itself, so a link is listed without its target's content or time.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::string content;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream buffer;
      buffer << in.rdbuf();
      content = buffer.str();
    }
    // Folders get an entry too. Their time changes when a name is added or removed, so even a file
    // created and deleted again during the reading would show.
    out[entry.path().string()] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                                 std::to_string(content.size()) + ":" + content;
  }
  return out;
}

// Fixture that keeps a whole run in memory: run fills pages_, and the tests then look at the
// records. The stop source and the hook between pages must be set before run is called.
class LogReader : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = fs::canonical(tmp_.path()) / "Game";
    fs::create_directories(game_ / "logs");
  }

  // Header for each page the writer starts. Files, lines and byte counts are left at their
  // defaults for the writer to fill in.
  LogReport skeleton() const {
    LogReport page;
    page.game_id = "g1";
    page.adapter_slug = "test-game";
    page.adapter_version = "1.0.0";
    page.limitations = report_limitations(false);
    return page;
  }

  // Reads the files in order with the given options; every page handed over is kept, and the
  // last page is appended at the end.
  Status run(const std::vector<std::pair<fs::path, std::optional<LegacyLogEncoding>>>& files,
             const ReadOptions& options = {}) {
    PageWriter writer(
        {game_}, effective_limits(options, ReadMode::Plain), [this] { return skeleton(); },
        [this](LogReport page) -> Status {
          pages_.push_back(std::move(page));
          // The hook runs after a page has been handed over and before reading goes on, which
          // gives a test the moment to change a file in mid-read.
          if (between_pages_) between_pages_();
          return {};
        },
        stop_.get_token());
    for (const auto& [path, legacy] : files) {
      // An early return skips take_page below, so a failed run leaves only the pages that were
      // already handed over.
      if (auto ok = writer.read_game_logs(path, FileKind::Log, legacy); !ok) return ok;
    }
    // The last page does not pass through the callback, so the hook does not run for it.
    pages_.push_back(writer.take_page());
    return {};
  }

  // Uses EXPECT because ASSERT needs a function returning void. The reference points into pages_
  // and stays valid only while no further run adds pages.
  const FileRecord& only_record() {
    EXPECT_EQ(pages_.size(), 1u);
    EXPECT_EQ(pages_.back().files.size(), 1u);
    return pages_.back().files.at(0);
  }

  testing::TempDir tmp_;
  fs::path game_;
  std::vector<LogReport> pages_;
  std::function<void()> between_pages_;
  std::stop_source stop_;
};

TEST_F(LogReader, MissingLogIsARecordWithTheIoNote) {
  // The run succeeds although the file is missing; the failure is told in the record.
  ASSERT_TRUE(run({{game_ / "logs" / "absent.log", std::nullopt}}).has_value());
  const auto& record = only_record();
  EXPECT_EQ(record.status, ReadStatus::Missing);
  ASSERT_EQ(record.notes.size(), 1u);
  EXPECT_TRUE(record.notes[0].starts_with("IO 错误: ")) << record.notes[0];
  EXPECT_EQ(record.bytes_read, 0u);
  // Unset, not zero: an empty file reports a size of 0, so the two cases can be told apart.
  EXPECT_FALSE(record.size.has_value());
  EXPECT_FALSE(record.encoding.has_value());
  EXPECT_FALSE(pages_.back().next_cursor.has_value());
  EXPECT_EQ(pages_.back().limitations[0],
            "逐页读取适配包声明的日志和顺序文件，不递归日志子目录；续页期间文件变化会停止读取该文件。");
}

TEST_F(LogReader, LinkedLogIsDenied) {
  fs::create_directories(tmp_.path() / "outside");
  write_bytes(tmp_.path() / "outside" / "secret.log", bytes_of("secret\n"));
  fs::create_symlink(fs::canonical(tmp_.path()) / "outside" / "secret.log", game_ / "logs" / "link.log");
  ASSERT_TRUE(run({{game_ / "logs" / "link.log", std::nullopt}}).has_value());
  const auto& record = only_record();
  EXPECT_EQ(record.status, ReadStatus::Denied);
  ASSERT_EQ(record.notes.size(), 1u);
  // Searched for anywhere in the note, since the message may follow a prefix.
  EXPECT_NE(record.notes[0].find("诊断不跟随符号链接: "), std::string::npos) << record.notes[0];
  EXPECT_TRUE(record.lines.empty());
}

// A page takes at most 262,144 bytes. Eleven full pages hold 2,883,584 of the 3,000,000, and the
// twelfth takes the remaining 116,416.
TEST_F(LogReader, LongLineWithoutBreakSpansTwelvePages) {
  write_bytes(game_ / "logs" / "big.log", Bytes(3'000'000, 'x'));
  ASSERT_TRUE(run({{game_ / "logs" / "big.log", std::nullopt}}).has_value());
  ASSERT_EQ(pages_.size(), 12u);
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < pages_.size(); ++k) {
    ASSERT_EQ(pages_[k].files.size(), 1u) << k;
    const auto& part = pages_[k].files[0];
    if (k < 11) EXPECT_EQ(part.bytes_read, 262'144u) << k;
    // continues points forward and continued points back, so the first part has only the former
    // and the last part only the latter.
    EXPECT_EQ(part.continues, k < 11) << k;
    EXPECT_EQ(part.continued, k > 0) << k;
    EXPECT_EQ(pages_[k].bytes_read, part.bytes_read);
    // Without a break the line stays pending across pages and is given out once, when the file
    // ends.
    EXPECT_EQ(part.lines.empty(), k < 11) << k;
    total += part.bytes_read;
  }
  EXPECT_EQ(total, 3'000'000u);
  const auto& last = pages_.back().files[0];
  ASSERT_EQ(last.lines.size(), 1u);
  EXPECT_EQ(last.lines[0].number, 1u);
  EXPECT_EQ(last.lines[0].text, std::string(2048, 'x'));
  EXPECT_TRUE(last.lines[0].truncated);
  // The cut of one line is passed up to its file record and to the page.
  EXPECT_TRUE(last.truncated);
  EXPECT_TRUE(pages_.back().truncated);
}

TEST_F(LogReader, ShortLinesContinueAfterTheLineLimit) {
  std::string text;
  // The text comes to 23,893 bytes, far below the byte limit of a page, so it is the limit of
  // 2,000 lines that ends the first one.
  for (int k = 1; k <= 2500; ++k) text += "line " + std::to_string(k) + "\n";
  write_bytes(game_ / "logs" / "lines.log", bytes_of(text));
  ASSERT_TRUE(run({{game_ / "logs" / "lines.log", std::nullopt}}).has_value());
  ASSERT_EQ(pages_.size(), 2u);
  ASSERT_EQ(pages_[0].files[0].lines.size(), 2000u);
  EXPECT_TRUE(pages_[0].files[0].continues);
  ASSERT_EQ(pages_[1].files[0].lines.size(), 500u);
  // Numbering runs on through the file and does not restart with the page.
  EXPECT_EQ(pages_[1].files[0].lines[0].number, 2001u);
  EXPECT_EQ(pages_[1].files[0].lines[0].text, "line 2001");
  // Each byte is counted on one page only, even though the first page stops in the middle of the
  // text.
  EXPECT_EQ(pages_[0].files[0].bytes_read + pages_[1].files[0].bytes_read, text.size());
}

TEST_F(LogReader, AppendedBetweenPagesEndsTheFile) {
  // At 262,144 bytes a page this would need three pages; the change after the first one ends the
  // file on the second.
  write_bytes(game_ / "logs" / "grow.log", Bytes(600'000, 'a'));
  between_pages_ = [this] {
    std::ofstream out(game_ / "logs" / "grow.log", std::ios::app);
    out << "more\n";
    between_pages_ = nullptr;
  };
  ASSERT_TRUE(run({{game_ / "logs" / "grow.log", std::nullopt}}).has_value());
  ASSERT_EQ(pages_.size(), 2u);
  EXPECT_TRUE(pages_[0].files[0].continues);
  const auto& failed = pages_[1].files.at(0);
  EXPECT_EQ(failed.status, ReadStatus::IoError);
  // The failed record stands for itself: it is not marked as a continuation, although the page
  // before announced one.
  EXPECT_FALSE(failed.continued);
  EXPECT_FALSE(failed.continues);
  EXPECT_EQ(failed.bytes_read, 0u);
  ASSERT_EQ(failed.notes.size(), 1u);
  EXPECT_NE(failed.notes[0].find("读取期间文件有变化；请重新开始诊断"), std::string::npos) << failed.notes[0];
}

TEST_F(LogReader, NulInTheSecondPageMarksOnlyThatPartBinary) {
  std::string text(300'000, 'a');
  // This break gives the first page one finished line. The NUL at 280,000 lies beyond the first
  // 262,144 bytes, so it is met on the second page.
  text[10] = '\n';
  text[280'000] = '\0';
  write_bytes(game_ / "logs" / "bin.log", bytes_of(text));
  ASSERT_TRUE(run({{game_ / "logs" / "bin.log", std::nullopt}}).has_value());
  ASSERT_EQ(pages_.size(), 2u);
  // The line given out before the NUL was found stays in the report.
  ASSERT_EQ(pages_[0].files[0].lines.size(), 1u);
  const auto& second = pages_[1].files.at(0);
  EXPECT_EQ(second.status, ReadStatus::Binary);
  EXPECT_TRUE(second.lines.empty());
  EXPECT_FALSE(second.continues);
  EXPECT_EQ(second.notes.back(), "检测到二进制内容或无效编码，未从此批次生成证据。");
}

TEST_F(LogReader, EmptyFileIsReadAsUtf8) {
  write_bytes(game_ / "logs" / "empty.log", {});
  ASSERT_TRUE(run({{game_ / "logs" / "empty.log", std::nullopt}}).has_value());
  const auto& record = only_record();
  EXPECT_EQ(record.status, ReadStatus::Read);
  EXPECT_EQ(record.encoding, "utf-8");
  EXPECT_EQ(record.bytes_read, 0u);
  EXPECT_TRUE(record.lines.empty());
  EXPECT_EQ(record.size, 0u);
  ASSERT_TRUE(record.modified_at.has_value());
  // UTC is written as a numeric offset, not as Z.
  EXPECT_TRUE(record.modified_at->ends_with("+00:00"));
}

// One file content with the record expected from it. An unset legacy means that the caller chose
// no encoding, and an unset encoding means that none may be reported.
struct EncodingCase {
  std::string name;
  Bytes content;
  std::optional<LegacyLogEncoding> legacy;
  ReadStatus status;
  std::optional<std::string> encoding;
  std::vector<std::string> lines;
  // Counts raw bytes including the byte order mark: 3 for the mark and 3 for "hi" with its LF make
  // 6.
  std::uint64_t bytes_read;
  bool legacy_note;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EncodingCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

// LogReader is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class LogReaderEncoding : public LogReader, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(LogReaderEncoding, DecodesAsDetected) {
  const auto& c = GetParam();
  write_bytes(game_ / "logs" / "enc.log", c.content);
  ASSERT_TRUE(run({{game_ / "logs" / "enc.log", c.legacy}}).has_value());
  const auto& record = only_record();
  EXPECT_EQ(record.status, c.status);
  EXPECT_EQ(record.encoding, c.encoding);
  std::vector<std::string> texts;
  for (const auto& line : record.lines) texts.push_back(line.text);
  EXPECT_EQ(texts, c.lines);
  EXPECT_EQ(record.bytes_read, c.bytes_read);
  // Looks through all notes, because the position of this one is not part of the check.
  const bool has_note = std::find(record.notes.begin(), record.notes.end(), std::string(kLegacyEncodingNote)) !=
                        record.notes.end();
  // The note depends on the legacy decoder being used, not on the option being given: plain ASCII
  // with Windows1251 stays utf-8 and has no note.
  EXPECT_EQ(has_note, c.legacy_note);
}

// The UTF-32 mark begins with the two bytes of the UTF-16LE mark, so that row fails if the shorter
// mark is accepted first. In the UTF-16LE row, mark, "ok", CR LF and one Chinese character take 2,
// 4, 4 and 2 bytes, 12 in all. Without the option, 0xE9 before LF is invalid UTF-8: the record
// still names utf-8 and counts 5 bytes, but gives no lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogReaderEncoding,
    ::testing::Values(
        EncodingCase{
            "Utf8WithMark", {0xEF, 0xBB, 0xBF, 'h', 'i', '\n'}, std::nullopt, ReadStatus::Read, "utf-8", {"hi"}, 6, false},
        EncodingCase{"Utf16LeWithMark",
                     {0xFF, 0xFE, 'o', 0, 'k', 0, '\r', 0, '\n', 0, 0x2D, 0x4E},
                     std::nullopt,
                     ReadStatus::Read,
                     "utf-16le",
                     {"ok", "\u4e2d"},
                     12,
                     false},
        EncodingCase{
            "Utf16BeWithMark", {0xFE, 0xFF, 0, 'o', 0, 'k'}, std::nullopt, ReadStatus::Read, "utf-16be", {"ok"}, 6, false},
        EncodingCase{"Utf32Refused",
                     {0xFF, 0xFE, 0, 0, 'a', 0, 0, 0},
                     std::nullopt,
                     ReadStatus::UnknownEncoding,
                     std::nullopt,
                     {},
                     0,
                     false},
        EncodingCase{"Windows1252WithOption",
                     {'C', 'a', 'f', 0xE9, '\n'},
                     LegacyLogEncoding::Windows1252,
                     ReadStatus::Read,
                     "windows-1252",
                     {"Caf\u00e9"},
                     5,
                     true},
        EncodingCase{"Windows1252WithoutOption",
                     {'C', 'a', 'f', 0xE9, '\n'},
                     std::nullopt,
                     ReadStatus::UnknownEncoding,
                     "utf-8",
                     {},
                     5,
                     false},
        EncodingCase{"AsciiWithOptionStaysUtf8",
                     {'o', 'k', '\n'},
                     LegacyLogEncoding::Windows1251,
                     ReadStatus::Read,
                     "utf-8",
                     {"ok"},
                     3,
                     false},
        EncodingCase{"LineBreaks",
                     {'a', '\r', '\n', 'b', '\r', 'c', '\n', '\n', 'd'},
                     std::nullopt,
                     ReadStatus::Read,
                     "utf-8",
                     {"a", "b", "c", "", "d"},
                     9,
                     false}),
    [](const auto& info) { return info.param.name; });

TEST_F(LogReader, Windows1251LogDecodesAsNodeDoes) {
  Bytes content;
  // The two loops cover all 128 bytes above ASCII, so one line tests the whole upper half of the
  // code page.
  for (int b = 0xC0; b <= 0xFF; ++b) content.push_back(static_cast<std::uint8_t>(b));
  for (int b = 0x80; b <= 0xBF; ++b) content.push_back(static_cast<std::uint8_t>(b));
  content.push_back('\n');
  write_bytes(game_ / "logs" / "cyr.log", content);
  ASSERT_TRUE(run({{game_ / "logs" / "cyr.log", LegacyLogEncoding::Windows1251}}).has_value());
  const auto& record = only_record();
  ASSERT_EQ(record.lines.size(), 1u);

  const auto decoded = vlm::testing::node_decoded_lines(game_ / "logs" / "cyr.log", "windows-1251");
  ASSERT_EQ(decoded.size(), 1u);
  std::string expected = decoded[0];
  // U+0098, a C1 control, is written as an escape in the line.
  const auto at = expected.find("\u0098");
  // Stops here if Node yields no such character, since replace with npos would throw.
  ASSERT_NE(at, std::string::npos);
  // Only this character is rewritten. The rest of the upper half, no-break space and soft hyphen
  // included, must match Node's text unchanged.
  expected.replace(at, std::string("\u0098").size(), "\\u{98}");
  EXPECT_EQ(record.lines[0].text, expected);
}

// One text to be written in a legacy encoding and read back. codec tells the writer what to
// produce, while legacy is what the reader is told, and the two need not share a name.
struct CjkCase {
  std::string name;
  std::string codec;  // iconv-lite's name for the writer
  LegacyLogEncoding legacy;
  std::string text;
};

class LegacyCjkLogs : public LogReader, public ::testing::WithParamInterface<CjkCase> {};

// iconv-lite writes the log; Node's TextDecoder (fatal) says what it holds; the reader, told the
// encoding, must find the same lines.
TEST_P(LegacyCjkLogs, DecodeAsNodeDoes) {
  const auto& c = GetParam();
  const auto path = game_ / "logs" / (c.name + ".log");
  vlm::testing::write_in_legacy_encoding(path, c.text, c.codec);
  ASSERT_TRUE(run({{path, c.legacy}}).has_value());
  const auto& record = only_record();
  EXPECT_EQ(record.status, ReadStatus::Read);
  EXPECT_EQ(record.encoding, std::string(legacy_encoding_name(c.legacy)));
  std::string expected;
  // Gbk is compared with Node's gb18030 decoder, which also covers four-byte sequences; the other
  // encodings go by the reader's own name for them.
  for (const auto& line : vlm::testing::node_decoded_lines(
           path, c.legacy == LegacyLogEncoding::Gbk ? "gb18030" : std::string(legacy_encoding_name(c.legacy)))) {
    expected += (expected.empty() ? "" : "|") + line;
  }
  std::string ours;
  for (const auto& line : record.lines) ours += (ours.empty() ? "" : "|") + line.text;
  // Joined with "|" so that a failure shows both texts whole and a line split at another place
  // still differs.
  EXPECT_EQ(ours, expected);
  // Not the same bytes as UTF-8: the legacy decoder did the work.
  EXPECT_NE(ours.find(c.text.substr(0, c.text.find('\n'))), std::string::npos);
  ASSERT_FALSE(record.notes.empty());
  EXPECT_EQ(record.notes.back(), "使用调用方选择或顺序文件规定的旧编码。");
}

// U+20000 lies outside the Basic Multilingual Plane and takes four bytes in GB18030, which shows
// that the Gbk option reads more than two-byte characters. The Shift_JIS row mixes two-byte
// characters with single-byte half-width katakana.
INSTANTIATE_TEST_SUITE_P(
    Encodings, LegacyCjkLogs,
    ::testing::Values(CjkCase{"Gbk", "gbk", LegacyLogEncoding::Gbk, "加载模组失败：缺少依赖 fabric-api\n第二行，€ 与 ḿ\n"},
                      CjkCase{"Gb18030FourByte", "gb18030", LegacyLogEncoding::Gbk, "罕见字 \U00020000 与 \u00b7 间隔\n"},
                      CjkCase{"Big5", "big5", LegacyLogEncoding::Big5, "載入模組失敗：缺少相依元件\n設定檔已損壞\n"},
                      CjkCase{"ShiftJis", "shiftjis", LegacyLogEncoding::ShiftJis,
                              "モッドの読み込みに失敗しました\nｶﾀｶﾅ 半角\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LogReader, CancelledRunEndsWithoutARecord) {
  write_bytes(game_ / "logs" / "a.log", bytes_of("a\n"));
  // Requested before run, so the token handed to the writer is already stopped when the first file
  // is read.
  stop_.request_stop();
  const auto status = run({{game_ / "logs" / "a.log", std::nullopt}});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(pages_.empty());
}

// The program's end stops a large log where the run's own stop would, at its next chunk.
TEST_F(LogReader, TheProgramsEndEndsARunWithoutARecord) {
  write_bytes(game_ / "logs" / "big.log", Bytes(700'000, 'x'));
  // The stop state lives outside the fixture, so it is cleared first in case something earlier in
  // the process left it set.
  util::reset_program_stop();
  util::request_program_stop();
  const auto status = run({{game_ / "logs" / "big.log", std::nullopt}});
  // Cleared before the assertions: a failing ASSERT returns at once, and a stop left set would
  // cancel later runs in the same process.
  util::reset_program_stop();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(pages_.empty());
}

TEST_F(LogReader, ReadingWritesNothingToTheGameFolder) {
  // 700,000 bytes fill two pages and leave 175,712 for a third, hence at least three pages at the
  // end.
  write_bytes(game_ / "logs" / "big.log", Bytes(700'000, 'x'));
  write_bytes(game_ / "logs" / "cp.log", {'C', 'a', 'f', 0xE9, '\n'});
  write_bytes(game_ / "logs" / "u16.log", {0xFF, 0xFE, 'o', 0, 'k', 0});
  write_bytes(game_ / "logs" / "bin.log", {'a', 0, 'b'});
  // Taken after all files are written, so a difference can only come from the run. The five paths
  // lead through paging, legacy decoding, UTF-16, binary content and a missing file.
  const auto before = digest_tree(game_);
  ASSERT_TRUE(run({{game_ / "logs" / "big.log", std::nullopt},
                   {game_ / "logs" / "cp.log", LegacyLogEncoding::Windows1252},
                   {game_ / "logs" / "u16.log", std::nullopt},
                   {game_ / "logs" / "bin.log", std::nullopt},
                   {game_ / "logs" / "absent.log", std::nullopt}})
                  .has_value());
  // Comparing the maps also reveals a file that was added or removed, since paths are the keys.
  EXPECT_EQ(digest_tree(game_), before);
  EXPECT_GE(pages_.size(), 3u);
}

TEST(LogReaderTimes, Rfc3339InUtc) {
  // The pair is seconds and nanoseconds. A zero fraction is left out, 500,000,000 shrinks to .5
  // without trailing zeros, and 123 keeps its leading zeros to give nine digits.
  EXPECT_EQ(rfc3339_utc({0, 0}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc({1'700'000'000, 500'000'000}), "2023-11-14T22:13:20.5+00:00");
  EXPECT_EQ(rfc3339_utc({1'700'000'000, 123}), "2023-11-14T22:13:20.000000123+00:00");
}

}  // namespace
}  // namespace vlm::diagnostics
