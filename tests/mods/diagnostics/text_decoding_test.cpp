/*
 * Holds the text decoders against the Encoding Standard. Lists of byte sequences are decoded both
 * by decode_all and by Node's TextDecoder in a child process, and the printed code points are
 * compared case by case. Inputs on which Node departs from the standard are skipped there, and
 * expected values written by hand cover such departures. Further tests cover input split into
 * chunks, unfinished sequences, byte order marks and encoding names. The two reference tests need
 * node on the path and a POSIX shell.
 */
#include "mods/diagnostics/text_decoding.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace vlm::diagnostics {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct DecodeCase {
  TextEncoding encoding;
  Bytes input;
};

// The label the reference decodes a case under. The standard's GBK decoder is its gb18030
// decoder; Node's "gbk" label lacks the four-byte sequences, its "gb18030" label has them.
std::string reference_label(TextEncoding encoding) {
  return encoding == TextEncoding::Gbk ? "gb18030" : std::string(encoding_name(encoding));
}

std::string hex_of(const Bytes& bytes) {
  std::string out;
  // Room for two hex digits and the terminating null.
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// What our decoder makes of the input, in the form the reference script prints: "ERR" or the
// code points in hexadecimal, space-separated.
std::string ours(const DecodeCase& c) {
  const auto decoded = decode_all(c.encoding, c.input);
  if (!decoded) return "ERR";
  std::string out;
  char buf[16];
  for (char32_t cp : *decoded) {
    // The space after each code point is also left at the end of the line. The script does the
    // same, so the strings can be compared without trimming.
    std::snprintf(buf, sizeof buf, "%x ", static_cast<unsigned>(cp));
    out += buf;
  }
  return out;
}

// Node's TextDecoder in fatal mode, which follows the Encoding Standard, decodes every case.
std::vector<std::string> reference(const std::vector<DecodeCase>& cases, const std::filesystem::path& dir) {
  std::ofstream input(dir / "cases.txt");
  // Writing the bytes in hex keeps arbitrary input, line feeds included, from breaking the format
  // of one case per line.
  for (const auto& c : cases) input << reference_label(c.encoding) << ' ' << hex_of(c.input) << '\n';
  // Both files are closed before node starts; text still held in the stream buffers would be
  // missing from what it reads.
  input.close();
  std::ofstream script(dir / "decode.js");
  // A new decoder is made for each case, so one failure cannot affect the next. With ignoreBOM
  // set, Node keeps a leading mark as U+FEFF, so EF BB BF 41 gives "feff 41" and decode_all has to
  // keep the mark too. Every case prints exactly one line, ERR included, which keeps results and
  // cases in step.
  script << R"(const fs = require("fs");
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n").filter(Boolean);
for (const line of lines) {
  const [name, hex] = line.split(" ");
  const bytes = Buffer.from(hex || "", "hex");
  try {
    // Byte order marks only concern the Unicode encodings (Node 20 drops a leading FF from
    // windows-1252 when asked to keep marks).
    const ignoreBOM = name.startsWith("utf-");
    const text = new TextDecoder(name, { fatal: true, ignoreBOM }).decode(bytes);
    let out = "";
    for (const ch of text) out += ch.codePointAt(0).toString(16) + " ";
    console.log(out);
  } catch (e) {
    console.log("ERR");
  }
}
)";
  script.close();
  // The quotes stop the shell from splitting a temporary path that contains spaces.
  const std::string command = "node '" + (dir / "decode.js").string() + "' '" + (dir / "cases.txt").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // ASSERT cannot be used in a function that returns a value, so the code below tests the pipe
  // again before using it.
  EXPECT_NE(pipe, nullptr);
  std::string output;
  // A read may end in the middle of a line, so the pieces are joined first and split into lines
  // only afterwards.
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (pipe) {
    // A shell that cannot find node, or a script that throws, ends with a nonzero status and is
    // reported here.
    EXPECT_EQ(pclose(pipe), 0);
  }
  std::vector<std::string> results;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) results.push_back(line);
  return results;
}

std::vector<DecodeCase> table_cases() {
  std::vector<DecodeCase> cases;
  for (auto encoding : {TextEncoding::Windows1252, TextEncoding::Windows1251, TextEncoding::Utf8}) {
    // Alone, bytes from 80 up are errors in UTF-8 but mostly characters in the two single-byte
    // encodings.
    for (int b = 0; b < 256; ++b) cases.push_back({encoding, Bytes{static_cast<std::uint8_t>(b)}});
  }
  // Values on both sides of each limit: overlong forms such as C0 80 and E0 80 80, the surrogate
  // ED A0 80 beside the last valid ED 9F BF, and F4 8F BF BF, which is U+10FFFF, beside F4 90 80
  // 80, which lies beyond it. Others are cut short or start with a continuation byte.
  const std::vector<Bytes> utf8 = {
      {0xC3, 0xA9},
      {0xC3},
      {0xC0, 0x80},
      {0xC1, 0xBF},
      {0xE0, 0x80, 0x80},
      {0xE0, 0xA0, 0x80},
      {0xED, 0xA0, 0x80},
      {0xED, 0x9F, 0xBF},
      {0xEF, 0xBB, 0xBF, 0x41},
      {0xF0, 0x8F, 0xBF, 0xBF},
      {0xF0, 0x90, 0x80, 0x80},
      {0xF4, 0x8F, 0xBF, 0xBF},
      {0xF4, 0x90, 0x80, 0x80},
      {0xF5, 0x80, 0x80, 0x80},
      {0xE4, 0xB8},
      {0xE4, 0xB8, 0xAD, 0x41},
      {0x80, 0x41},
      {0xEF, 0xBF, 0xBD},
  };
  for (const auto& b : utf8) cases.push_back({TextEncoding::Utf8, b});
  // Covers an odd number of bytes, a surrogate pair, lone surrogates of both kinds and a byte
  // order mark.
  const std::vector<Bytes> utf16le = {
      {0x41, 0x00},
      {0x41},
      {0x3D, 0xD8, 0x00, 0xDE},
      {0x3D, 0xD8},
      {0x00, 0xDE, 0x41, 0x00},
      {0x3D, 0xD8, 0x41, 0x00},
      {0xFF, 0xFE, 0x41, 0x00},
      {0x2D, 0x4E},
  };
  for (const auto& b : utf16le) {
    // The same bytes mean different things in each order: 3D D8 00 DE is one surrogate pair in
    // little endian and two ordinary units in big endian.
    cases.push_back({TextEncoding::Utf16Le, b});
    cases.push_back({TextEncoding::Utf16Be, b});
  }
  return cases;
}

// Every single byte and every two-byte sequence of the double-byte encodings, and four-byte
// gb18030 sequences across its ranges.
std::vector<DecodeCase> double_byte_cases() {
  std::vector<DecodeCase> cases;
  for (auto encoding : {TextEncoding::Gbk, TextEncoding::Big5, TextEncoding::ShiftJis}) {
    // 128 leads with one single byte and 256 pairs each make 32'896 cases per encoding. Bytes
    // below 80 do not start a two-byte sequence, so they are left out as leads.
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
      cases.push_back({encoding, Bytes{static_cast<std::uint8_t>(lead)}});
      for (int trail = 0; trail <= 0xFF; ++trail) {
        cases.push_back({encoding, Bytes{static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(trail)}});
      }
    }
  }
  // These sit at the ends of the ranges or break the pattern. 84 31 A4 39 is U+FFFF and the next
  // sequence falls into a gap; 90 30 81 30 is U+10000; E3 32 9A 35 is U+10FFFF and the next is out
  // of range. Some are cut off or have a wrong byte in the middle.
  const std::vector<Bytes> four = {
      {0x81, 0x30, 0x81, 0x30}, {0x81, 0x30, 0x81, 0x31}, {0x81, 0x35, 0xF4, 0x37}, {0x84, 0x31, 0xA4, 0x39},
      {0x84, 0x31, 0xA5, 0x30}, {0x90, 0x30, 0x81, 0x30}, {0xE3, 0x32, 0x9A, 0x35}, {0xE3, 0x32, 0x9A, 0x36},
      {0x81, 0x39, 0xEE, 0x39}, {0x82, 0x31, 0xD4, 0x38}, {0x83, 0x36, 0xC7, 0x39}, {0x81, 0x30, 0x81},
      {0x81, 0x30, 0x41, 0x30}, {0x81, 0x30, 0x81, 0x41}, {0xFE, 0x39, 0xFE, 0x39}, {0x85, 0x30, 0x81, 0x30},
  };
  for (const auto& b : four) cases.push_back({TextEncoding::Gbk, b});
  return cases;
}

// Where Node 20's decoders (ICU) depart from the standard; each of these is held against the
// standard's own rules in DoubleByteDeparturesFollowTheStandard below.
bool icu_departs_from_standard(const DecodeCase& c) {
  // The first byte is read without a size test, so a case must not be empty. Each use of the
  // second byte is guarded.
  const auto& in = c.input;
  switch (c.encoding) {
    // 80 is a complete character here, so in 80 FF the second byte stands alone as well.
    case TextEncoding::Gbk:
      // ICU decodes a lone FF as U+F8F5; the standard refuses it.
      return in[0] == 0xFF || (in[0] == 0x80 && in.size() > 1 && in[1] == 0xFF);
    // Leads C7 and C8 are skipped whole, C6 only from trail A1 on, and A3 only from trail C0 on.
    case TextEncoding::Big5:
      // ICU's Big5 lacks the Hong Kong additions (leads 81-A0 and FA-FE, and C6A1-C8FE), the
      // control pictures of A3C0-A3E1, and turns 80 and FF into code points.
      return in[0] < 0xA1 || in[0] > 0xF9 || (in.size() > 1 && in[0] == 0xA3 && in[1] >= 0xC0) ||
             (in[0] >= 0xC6 && in[0] <= 0xC8 && (in[0] != 0xC6 || (in.size() > 1 && in[1] >= 0xA1))) ||
             (in.size() > 1 && (in[1] == 0x80 || in[1] == 0xFF));
    // The trail test applies after any lead, not just after a katakana, so it also skips pairs on
    // which both decoders may agree.
    case TextEncoding::ShiftJis:
      // ICU refuses 80 and swaps 1A, 1C and 7F after a half-width katakana; the standard keeps
      // 80 as U+0080 and every ASCII byte as itself.
      return in[0] == 0x80 || (in.size() > 1 && (in[1] == 0x1A || in[1] == 0x1C || in[1] == 0x7F || in[1] == 0x80));
    default: return false;
  }
}

TEST(TextDecoding, DoubleByteEncodingsMatchTheReference) {
  testing::TempDir dir;
  const auto cases = double_byte_cases();
  const auto expected = reference(cases, dir.path());
  // Results are matched to cases by index, so a missing or extra line would shift all that follow
  // or read past the end.
  ASSERT_EQ(expected.size(), cases.size());
  std::map<std::string, int> compared;
  int failures = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    if (icu_departs_from_standard(cases[k])) continue;
    ++compared[std::string(encoding_name(cases[k].encoding))];
    const auto got = ours(cases[k]);
    // The count rises only on a mismatch, because the comparison comes first. All mismatches are
    // counted, but only the first 20 are printed.
    if (got != expected[k] && ++failures <= 20) {
      ADD_FAILURE() << encoding_name(cases[k].encoding) << " " << hex_of(cases[k].input) << ": ours " << got
                    << ", reference " << expected[k];
    }
  }
  EXPECT_EQ(failures, 0);
  // The departures leave most of each table compared.
  EXPECT_GT(compared["gbk"], 32000);
  // Lower bounds like this fail if the skip rules grow until little is compared. For Big5, leads
  // A1 to F9 without C7 and C8 leave 87 leads of 257 cases, or 22'359; the trail rules remove 331
  // more, so 22'028 remain.
  EXPECT_GT(compared["big5"], 20000);
  EXPECT_GT(compared["shift_jis"], 20000);
}

TEST(TextDecoding, DoubleByteDeparturesFollowTheStandard) {
  struct Case {
    const char* name;
    TextEncoding encoding;
    Bytes input;
    // No value means that the decoder must refuse the input.
    std::optional<std::u32string> decoded;
  };
  // Some expectations can be worked out. Bytes 81 35 F4 37 give pointer 5 * 1260 + 115 * 10 + 7 =
  // 7457, which the standard maps as a special case. In Shift_JIS, leads F0 to F9 with 188 trails
  // each cover 1880 code points, so the area runs from U+E000 to U+E757. Big5 88 62 and 88 A5 each
  // decode to two code points, a letter and a combining mark, so output cannot be assumed to be
  // one per pair.
  const std::vector<Case> cases = {
      {"gbk lone FF refused", TextEncoding::Gbk, {0xFF}, std::nullopt},
      {"gbk 80 is the euro sign", TextEncoding::Gbk, {0x80}, U"\u20AC"},
      {"gbk A2E3 is the euro sign", TextEncoding::Gbk, {0xA2, 0xE3}, U"\u20AC"},
      {"gbk four-byte U+10000", TextEncoding::Gbk, {0x90, 0x30, 0x81, 0x30}, U"\U00010000"},
      {"gbk pointer 7457", TextEncoding::Gbk, {0x81, 0x35, 0xF4, 0x37}, U"\uE7C7"},
      {"gbk gap between ranges refused", TextEncoding::Gbk, {0x85, 0x30, 0x81, 0x30}, std::nullopt},
      {"gbk lead at the end refused", TextEncoding::Gbk, {'a', 0x81}, std::nullopt},
      {"big5 Hong Kong addition", TextEncoding::Big5, {0x87, 0x40}, U"\u43F0"},
      {"big5 supplementary plane", TextEncoding::Big5, {0x87, 0x45}, U"\U00027267"},
      {"big5 letter with macron", TextEncoding::Big5, {0x88, 0x62}, U"\u00CA\u0304"},
      {"big5 letter with caron", TextEncoding::Big5, {0x88, 0xA5}, U"\u00EA\u030C"},
      {"big5 control picture", TextEncoding::Big5, {0xA3, 0xC0}, U"\u2400"},
      {"big5 80 refused", TextEncoding::Big5, {0x80}, std::nullopt},
      {"big5 FF refused", TextEncoding::Big5, {0xFF}, std::nullopt},
      {"big5 below the index refused", TextEncoding::Big5, {0x81, 0x40}, std::nullopt},
      {"big5 last box drawing", TextEncoding::Big5, {0xF9, 0xFE}, U"\u2593"},
      {"shift_jis 80 kept", TextEncoding::ShiftJis, {0x80}, std::u32string{0x80}},
      {"shift_jis ASCII after katakana kept", TextEncoding::ShiftJis, {0xA1, 0x1A}, std::u32string{0xFF61, 0x1A}},
      {"shift_jis user-defined area", TextEncoding::ShiftJis, {0xF0, 0x40}, U"\uE000"},
      {"shift_jis last user-defined", TextEncoding::ShiftJis, {0xF9, 0xFC}, U"\uE757"},
      {"shift_jis IBM extension", TextEncoding::ShiftJis, {0xFA, 0x40}, U"\u2170"},
      {"shift_jis beyond the index refused", TextEncoding::ShiftJis, {0xFC, 0x4C}, std::nullopt},
      {"shift_jis A0 refused", TextEncoding::ShiftJis, {0xA0}, std::nullopt},
      {"shift_jis hiragana", TextEncoding::ShiftJis, {0x82, 0xA0}, U"\u3042"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.encoding, c.input), c.decoded) << c.name;
}

TEST(TextDecoding, MatchesTheEncodingStandardReference) {
  testing::TempDir dir;
  const auto cases = table_cases();
  const auto expected = reference(cases, dir.path());
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // Node 20 decodes windows-1252 as ISO-8859-1, against the standard, in 0x80-0x9F; that
    // range is held against the standard's index below.
    const auto& in = cases[k].input;
    if (cases[k].encoding == TextEncoding::Windows1252 && in.size() == 1 && in[0] >= 0x80 && in[0] <= 0x9F) continue;
    EXPECT_EQ(ours(cases[k]), expected[k]) << encoding_name(cases[k].encoding) << " " << hex_of(cases[k].input);
  }
}

TEST(TextDecoding, Windows1252HighControlsFollowTheStandardIndex) {
  // 81, 8D, 8F, 90 and 9D have no printable character assigned; the standard maps them to the
  // control code of the same value and does not refuse them. E9 lies outside the range and maps to
  // itself.
  const std::vector<std::pair<std::uint8_t, char32_t>> cases = {
      {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D}, {0x8F, 0x008F},
      {0x90, 0x0090}, {0x93, 0x201C}, {0x9D, 0x009D}, {0x9F, 0x0178}, {0xE9, 0x00E9},
  };
  for (const auto& [byte, code_point] : cases) {
    // Braces make a vector holding this one byte; parentheses would take the value as a length.
    const Bytes input{byte};
    const auto decoded = decode_all(TextEncoding::Windows1252, input);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, std::u32string(1, code_point)) << static_cast<int>(byte);
  }
}

TEST(TextDecoding, SequencesSplitAcrossChunksDecodeAsWhole) {
  const Bytes utf8 = {'a', 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80, 'b'};
  const Bytes utf16 = {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x42, 0x00};
  // The four-byte sequence 90 30 81 30 sits between two-byte ones. Its second byte is an ASCII
  // digit, so the decoder has to hold back bytes until the sequence is complete.
  const Bytes gbk = {'a', 0xC4, 0xE3, 0x90, 0x30, 0x81, 0x30, 0xBA, 0xC3, 'b'};
  const Bytes big5 = {0xA4, 0xA4, 0x88, 0x62, 'c'};
  // B1 is a katakana of a single byte between two pairs; taking it for a lead would shift
  // everything after it.
  const Bytes sjis = {0x82, 0xA0, 0xB1, 0x93, 0xFA};
  for (const auto& [encoding, bytes] :
       {std::pair{TextEncoding::Utf8, utf8}, std::pair{TextEncoding::Utf16Le, utf16}, std::pair{TextEncoding::Gbk, gbk},
        std::pair{TextEncoding::Big5, big5}, std::pair{TextEncoding::ShiftJis, sjis}}) {
    TextDecoder decoder(encoding);
    std::u32string out;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      // One decoder sees all the chunks, since a started sequence lives in its state. The end flag
      // is true only for the last byte; set earlier, it would turn a sequence still in progress
      // into an error.
      ASSERT_TRUE(decoder.decode(std::span(bytes).subspan(k, 1), k + 1 == bytes.size(), out));
    }
    EXPECT_EQ(out, *decode_all(encoding, bytes)) << encoding_name(encoding);
  }
}

TEST(TextDecoding, UnfinishedSequenceFailsOnlyAtTheEnd) {
  TextDecoder decoder(TextEncoding::Utf8);
  std::u32string out;
  const Bytes head = {'x', 0xE4, 0xB8};
  // The two bytes of the unfinished character are held back without error, and only the x is
  // written.
  EXPECT_TRUE(decoder.decode(head, false, out));
  EXPECT_EQ(out, U"x");
  // An empty chunk with the end flag set asks whether anything is still pending, and the held
  // bytes now count as an error.
  EXPECT_FALSE(decoder.decode({}, true, out));
  EXPECT_TRUE(decoder.failed());
  // A failed decoder stays failed.
  const Bytes more = {'y'};
  // The y is valid in itself and is refused only because of the earlier failure.
  EXPECT_FALSE(decoder.decode(more, false, out));
}

TEST(TextDecoding, SniffsByteOrderMarks) {
  struct Case {
    Bytes prefix;
    MarkKind kind;
  };
  // FF FE 00 00 begins with the UTF-16 little-endian mark, so the longer UTF-32 mark has to be
  // tested first. A prefix of just FF FE counts as UTF-16, while the incomplete EF BB counts as no
  // mark.
  const std::vector<Case> cases = {
      {{0xEF, 0xBB, 0xBF, 'a'}, MarkKind::Utf8},
      {{0xFF, 0xFE, 'a', 0}, MarkKind::Utf16Le},
      {{0xFE, 0xFF, 0, 'a'}, MarkKind::Utf16Be},
      {{0xFF, 0xFE, 0, 0}, MarkKind::Utf32},
      {{0, 0, 0xFE, 0xFF}, MarkKind::Utf32},
      {{0xFF, 0xFE}, MarkKind::Utf16Le},
      {{0xEF, 0xBB}, MarkKind::None},
      {{'a', 'b', 'c'}, MarkKind::None},
      {{}, MarkKind::None},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_byte_order_mark(c.prefix), c.kind) << hex_of(c.prefix);
  EXPECT_EQ(byte_order_mark_of(MarkKind::Utf8).length, 3u);
  EXPECT_EQ(byte_order_mark_of(MarkKind::Utf16Be).encoding, TextEncoding::Utf16Be);
}

TEST(TextDecoding, LegacyEncodingNamesRoundTrip) {
  for (auto legacy : {LegacyLogEncoding::Windows1252, LegacyLogEncoding::Windows1251, LegacyLogEncoding::Gbk,
                      LegacyLogEncoding::Big5, LegacyLogEncoding::ShiftJis}) {
    EXPECT_EQ(parse_legacy_log_encoding(legacy_encoding_name(legacy)), legacy);
  }
  EXPECT_EQ(legacy_encoding_name(LegacyLogEncoding::ShiftJis), "shift_jis");
  // Names are matched with their exact case, and an encoding that is not a legacy one is refused
  // even though the decoder itself supports it.
  EXPECT_FALSE(parse_legacy_log_encoding("Windows-1252").has_value());
  EXPECT_FALSE(parse_legacy_log_encoding("utf-8").has_value());
}

}  // namespace
}  // namespace vlm::diagnostics
