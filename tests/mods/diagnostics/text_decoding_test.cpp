#include "mods/diagnostics/text_decoding.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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

std::string hex_of(const Bytes& bytes) {
  std::string out;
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
    std::snprintf(buf, sizeof buf, "%x ", static_cast<unsigned>(cp));
    out += buf;
  }
  return out;
}

// Node's TextDecoder in fatal mode, which follows the Encoding Standard, decodes every case.
std::vector<std::string> reference(const std::vector<DecodeCase>& cases, const std::filesystem::path& dir) {
  std::ofstream input(dir / "cases.txt");
  for (const auto& c : cases) input << encoding_name(c.encoding) << ' ' << hex_of(c.input) << '\n';
  input.close();
  std::ofstream script(dir / "decode.js");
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
  const std::string command = "node '" + (dir / "decode.js").string() + "' '" + (dir / "cases.txt").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (pipe) {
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
    for (int b = 0; b < 256; ++b) cases.push_back({encoding, Bytes{static_cast<std::uint8_t>(b)}});
  }
  const std::vector<Bytes> utf8 = {
      {0xC3, 0xA9},             {0xC3},                   {0xC0, 0x80},       {0xC1, 0xBF},
      {0xE0, 0x80, 0x80},       {0xE0, 0xA0, 0x80},       {0xED, 0xA0, 0x80}, {0xED, 0x9F, 0xBF},
      {0xEF, 0xBB, 0xBF, 0x41}, {0xF0, 0x8F, 0xBF, 0xBF}, {0xF0, 0x90, 0x80, 0x80},
      {0xF4, 0x8F, 0xBF, 0xBF}, {0xF4, 0x90, 0x80, 0x80}, {0xF5, 0x80, 0x80, 0x80},
      {0xE4, 0xB8},             {0xE4, 0xB8, 0xAD, 0x41}, {0x80, 0x41},       {0xEF, 0xBF, 0xBD},
  };
  for (const auto& b : utf8) cases.push_back({TextEncoding::Utf8, b});
  const std::vector<Bytes> utf16le = {
      {0x41, 0x00}, {0x41},  {0x3D, 0xD8, 0x00, 0xDE}, {0x3D, 0xD8}, {0x00, 0xDE, 0x41, 0x00},
      {0x3D, 0xD8, 0x41, 0x00}, {0xFF, 0xFE, 0x41, 0x00}, {0x2D, 0x4E},
  };
  for (const auto& b : utf16le) {
    cases.push_back({TextEncoding::Utf16Le, b});
    cases.push_back({TextEncoding::Utf16Be, b});
  }
  return cases;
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
    EXPECT_EQ(ours(cases[k]), expected[k])
        << encoding_name(cases[k].encoding) << " " << hex_of(cases[k].input);
  }
}

TEST(TextDecoding, Windows1252HighControlsFollowTheStandardIndex) {
  const std::vector<std::pair<std::uint8_t, char32_t>> cases = {
      {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D}, {0x8F, 0x008F},
      {0x90, 0x0090}, {0x93, 0x201C}, {0x9D, 0x009D}, {0x9F, 0x0178}, {0xE9, 0x00E9},
  };
  for (const auto& [byte, code_point] : cases) {
    const Bytes input{byte};
    const auto decoded = decode_all(TextEncoding::Windows1252, input);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, std::u32string(1, code_point)) << static_cast<int>(byte);
  }
}

TEST(TextDecoding, SequencesSplitAcrossChunksDecodeAsWhole) {
  const Bytes utf8 = {'a', 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80, 'b'};
  const Bytes utf16 = {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x42, 0x00};
  for (const auto& [encoding, bytes] : {std::pair{TextEncoding::Utf8, utf8}, std::pair{TextEncoding::Utf16Le, utf16}}) {
    TextDecoder decoder(encoding);
    std::u32string out;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      ASSERT_TRUE(decoder.decode(std::span(bytes).subspan(k, 1), k + 1 == bytes.size(), out));
    }
    EXPECT_EQ(out, *decode_all(encoding, bytes)) << encoding_name(encoding);
  }
}

TEST(TextDecoding, UnfinishedSequenceFailsOnlyAtTheEnd) {
  TextDecoder decoder(TextEncoding::Utf8);
  std::u32string out;
  const Bytes head = {'x', 0xE4, 0xB8};
  EXPECT_TRUE(decoder.decode(head, false, out));
  EXPECT_EQ(out, U"x");
  EXPECT_FALSE(decoder.decode({}, true, out));
  EXPECT_TRUE(decoder.failed());
  // A failed decoder stays failed.
  const Bytes more = {'y'};
  EXPECT_FALSE(decoder.decode(more, false, out));
}

TEST(TextDecoding, SniffsByteOrderMarks) {
  struct Case {
    Bytes prefix;
    MarkKind kind;
  };
  const std::vector<Case> cases = {
      {{0xEF, 0xBB, 0xBF, 'a'}, MarkKind::Utf8},       {{0xFF, 0xFE, 'a', 0}, MarkKind::Utf16Le},
      {{0xFE, 0xFF, 0, 'a'}, MarkKind::Utf16Be},       {{0xFF, 0xFE, 0, 0}, MarkKind::Utf32},
      {{0, 0, 0xFE, 0xFF}, MarkKind::Utf32},           {{0xFF, 0xFE}, MarkKind::Utf16Le},
      {{0xEF, 0xBB}, MarkKind::None},                  {{'a', 'b', 'c'}, MarkKind::None},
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
  EXPECT_FALSE(parse_legacy_log_encoding("Windows-1252").has_value());
  EXPECT_FALSE(parse_legacy_log_encoding("utf-8").has_value());
}

}  // namespace
}  // namespace vlm::diagnostics
