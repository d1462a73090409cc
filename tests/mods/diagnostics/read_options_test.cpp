/*
 * Pins how read options are parsed from JSON, checked, and turned into effective limits. The read
 * helper fails on input of the wrong shape. What it accepts goes to check_read_options, which
 * refuses zero, or to effective_limits, which lowers large values to fixed caps and depends on the
 * read mode.
 */
#include "mods/diagnostics/read_options.hpp"

#include <gtest/gtest.h>

#include "core/json/record.hpp"

namespace vlm::diagnostics {
namespace {

Result<ReadOptions> read(std::string_view text) { return json::read_record<ReadOptions>(text); }

TEST(ReadOptions, DefaultsGiveTheDocumentedLimits) {
  const auto options = read("{}");
  ASSERT_TRUE(options.has_value()) << options.error().display();
  EXPECT_EQ(*options, ReadOptions{});
  EXPECT_EQ(effective_limits(*options, ReadMode::Plain), (ReadLimits{16, 262'144, 2'097'152, 2000, 2048, 256, 64}));
  // A diagnosis keeps at most as many lines on a page as it may cite evidence.
  EXPECT_EQ(effective_limits(*options, ReadMode::Diagnose).lines_per_page, 64u);
}

TEST(ReadOptions, ValuesAboveTheCapsActAsTheCaps) {
  const auto options = read(R"({"maxFiles":1000,"maxBytesPerFile":9999999,"maxTotalBytes":99999999,
      "maxLinesPerFile":50000,"maxLineChars":100000,"maxDirectoryEntries":5000,"maxEvidence":1000})");
  ASSERT_TRUE(options.has_value()) << options.error().display();
  // Oversized values are not an error. They pass the check and are lowered by effective_limits, so
  // maxFiles 1000 becomes 32.
  EXPECT_TRUE(check_read_options(*options).has_value());
  EXPECT_EQ(effective_limits(*options, ReadMode::Plain), (ReadLimits{32, 1'048'576, 4'194'304, 10'000, 8192, 2048, 128}));
  // The evidence cap bounds the page here: the 10'000 lines allowed in Plain mode shrink to 128.
  EXPECT_EQ(effective_limits(*options, ReadMode::Diagnose).lines_per_page, 128u);
}

TEST(ReadOptions, ZeroIsRefusedWhenTheRunStarts) {
  for (const char* key : {"maxFiles", "maxBytesPerFile", "maxTotalBytes", "maxLinesPerFile", "maxLineChars",
                          "maxDirectoryEntries", "maxEvidence"}) {
    // Zero parses without error, so the refusal has to come from check_read_options. Each key is
    // tried alone, so one refused field cannot hide another that is let through.
    const auto options = read(std::string("{\"") + key + "\":0}");
    ASSERT_TRUE(options.has_value()) << key;
    const auto status = check_read_options(*options);
    ASSERT_FALSE(status.has_value()) << key;
    EXPECT_EQ(status.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(status.error().text(), "诊断分页参数必须为正数");
  }
}

TEST(ReadOptions, RefusesWhatIsNotAnOption) {
  // In turn: a negative number, a fraction, an encoding outside the legacy set, an unknown key,
  // and a number written as a string. All of them fail while parsing, before any range check.
  for (const char* text : {R"({"maxFiles":-1})", R"({"maxFiles":1.5})", R"({"legacyLogEncoding":"utf-16"})",
                           R"({"other":1})", R"({"maxFiles":"1"})"}) {
    EXPECT_FALSE(read(text).has_value()) << text;
  }
}

TEST(ReadOptions, LegacyEncodingAndPageRequest) {
  const auto options = read(
      R"({"legacyLogEncoding":"shift_jis","page":{"requestId":"0b7e1f52-3f4a-4a7e-9d55-0c6f2c1d9e10"}})");
  ASSERT_TRUE(options.has_value()) << options.error().display();
  EXPECT_EQ(options->legacy_log_encoding, LegacyLogEncoding::ShiftJis);
  EXPECT_EQ(options->page.request_id, "0b7e1f52-3f4a-4a7e-9d55-0c6f2c1d9e10");
  // An explicit null is accepted and leaves the encoding unset.
  const auto none = read(R"({"legacyLogEncoding":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->legacy_log_encoding.has_value());
}

TEST(ReadOptions, ArrayFormWithDefaultTail) {
  // Array elements fill the fields by position, so reordering the fields would change what such
  // input means. No element is given for the page, which keeps its default.
  const auto options = read(R"([4, 1000, 5000, 10, 80, 8, 16, "windows-1251"])");
  ASSERT_TRUE(options.has_value()) << options.error().display();
  EXPECT_EQ(options->max_files, 4u);
  EXPECT_EQ(options->max_evidence, 16u);
  EXPECT_EQ(options->legacy_log_encoding, LegacyLogEncoding::Windows1251);
  EXPECT_EQ(options->page, page_tasks::PageRequest{});
  const auto short_form = read("[2]");
  ASSERT_TRUE(short_form.has_value()) << short_form.error().display();
  EXPECT_EQ(short_form->max_files, 2u);
  EXPECT_EQ(short_form->max_line_chars, 2048u);
}

}  // namespace
}  // namespace vlm::diagnostics
