// The maker platform's answers as the reconciliation reads them from a parsed tool payload:
// strict kinds, skipped unknown keys, optional members and the array forms.
#include <functional>

#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "records/maker_platform.hpp"

namespace vlm::records {
namespace {

// The smallest complete file, reused inside the status texts below. It must stay defined before
// them: globals of one source file are initialised in order, and the next text is built from this
// one.
const std::string kFile =
    R"({"id":7,"original_name":"demo-game-1.0.0.zip","content_type":"application/zip","size_bytes":812,)"
    R"("sha256":"","status":"pending"})";
// The closing brace is left off so that a case can add the optional members first. Each object
// case has to end with a brace of its own, alone or after further keys.
const std::string kStatusHead = R"({"file":)" + kFile +
                                R"(,"part_size":812,"uploaded_bytes":0,"next_part_number":1,"next_part_bytes":812,)"
                                R"("upload_method":"multipart")";
// This one is a closed object and can stand as a member's value or as an array element.
const std::string kSafety =
    R"({"blocked":false,"manually_reviewed":false,"scan_state":"done","verdict":"clean","vt_state":"","vt_verdict":""})";

// Parses the text and hands the value to the record's reader. Only the reader's refusals come back
// as errors; malformed text would throw from the parser.
template <class T>
std::expected<T, json::ReadError> read_value(const std::string& text) {
  return json::from_value<T>(nlohmann::json::parse(text));
}

// One payload, the record it is read as, and whether it reads; `check` looks at what was read.
struct ReadCase {
  // Also used as the test's name, so it takes letters and digits only and must be unique.
  std::string name;
  std::function<std::optional<std::string>()> read;  // the reader's error text, none on success
  // Kept apart from the error part, because a refused case may leave that part empty and then
  // checks only that the read fails.
  bool reads;
  std::string error_part;  // a part of the error text, when refused
  // Without it GoogleTest would have nothing readable to print for the stored function.
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

// Hides the record type behind one function type, so that cases for different records fit in one
// table. Nothing is read when the table is built: the closure owns its text and check and runs
// inside the test body, so a failed expectation in the check counts against the right test. The
// check runs only on a successful read.
template <class T>
std::function<std::optional<std::string>()> as(std::string text, std::function<void(const T&)> check = {}) {
  return [text = std::move(text), check = std::move(check)]() -> std::optional<std::string> {
    auto read = read_value<T>(text);
    if (!read) return read.error().display();
    // Most cases that are refused give no check; calling an empty std::function would throw.
    if (check) check(*read);
    return std::nullopt;
  };
}

class MakerPlatformRead : public ::testing::TestWithParam<ReadCase> {};

// A case that should read must give no error text; its own check has already run by then, inside
// the call. A refused case must contain the expected part of the message.
TEST_P(MakerPlatformRead, FollowsTheKindsAndForms) {
  const auto& c = GetParam();
  const auto error = c.read();
  if (c.reads) {
    // The dereference is safe to write here: the streamed part is evaluated only when the
    // comparison fails, which is when there is an error text.
    EXPECT_EQ(error, std::nullopt) << *error;
  } else {
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(c.error_part), std::string::npos) << *error;
  }
}

// Sizes are unsigned and ids signed. A size of -1 is a number of the right type out of range,
// hence invalid value, while 1.5 is an invalid type. An id of -3 reads, but 9223372036854775808 is
// 2^63, one above the largest signed 64-bit value, and is refused. An empty safety object is not
// taken as none: its first field, blocked, is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakerPlatformRead,
    ::testing::Values(
        ReadCase{"StatusWithoutPathAndSafety",
                 as<UploadStatus>(kStatusHead + "}",
                                  [](const UploadStatus& s) {
                                    // Both optional members are absent from the text here; the
                                    // next case gives them as null and they read the same way.
                                    EXPECT_EQ(s.next_part_path, std::nullopt);
                                    EXPECT_EQ(s.safety, std::nullopt);
                                    EXPECT_EQ(s.file.original_name, "demo-game-1.0.0.zip");
                                    EXPECT_EQ(s.next_part_bytes, 812u);
                                  }),
                 true, ""},
        ReadCase{"StatusWithNullSafetyAndUnknownKeys",
                 as<UploadStatus>(kStatusHead + R"(,"safety":null,"next_part_path":null,"extra":{"a":[1,{"b":2}]}})",
                                  [](const UploadStatus& s) { EXPECT_EQ(s.safety, std::nullopt); }),
                 true, ""},
        ReadCase{"StatusWithAnEmptySafety", as<UploadStatus>(kStatusHead + R"(,"safety":{}})"), false, "blocked"},
        ReadCase{"StatusWithSafety",
                 as<UploadStatus>(kStatusHead + R"(,"safety":)" + kSafety + "}",
                                  [](const UploadStatus& s) {
                                    // Stops the check before the optional is dereferenced. The
                                    // assertion returns only from this lambda, and the failure is
                                    // still recorded for the test.
                                    ASSERT_TRUE(s.safety);
                                    EXPECT_EQ(s.safety->verdict, "clean");
                                  }),
                 true, ""},
        ReadCase{"NextPartPathThatIsANumber", as<UploadStatus>(kStatusHead + R"(,"next_part_path":5})"), false,
                 "invalid type"},
        ReadCase{"StatusArrayOfSevenLeavesSafetyNone",
                 as<UploadStatus>("[" + kFile + R"(,812,812,2,0,null,"multipart"])",
                                  [](const UploadStatus& s) {
                                    // The array has seven values: null stands in sixth place for
                                    // the path and the upload method is seventh. Only the eighth,
                                    // the safety, may be left off; with six values the upload
                                    // method is gone and the length is refused.
                                    EXPECT_EQ(s.safety, std::nullopt);
                                    EXPECT_EQ(s.uploaded_bytes, 812u);
                                  }),
                 true, ""},
        ReadCase{"StatusArrayOfEight",
                 as<UploadStatus>("[" + kFile + R"(,812,812,2,0,"/p","multipart",)" + kSafety + "]",
                                  [](const UploadStatus& s) { EXPECT_TRUE(s.safety.has_value()); }),
                 true, ""},
        ReadCase{"StatusArrayOfSix", as<UploadStatus>("[" + kFile + R"(,812,812,2,0,null])"), false, "invalid length"},
        ReadCase{"SizeWithAFraction",
                 as<UploadedFile>(R"({"id":7,"original_name":"a","content_type":"b","size_bytes":1.5,"sha256":"",)"
                                  R"("status":"ready"})"),
                 false, "invalid type"},
        ReadCase{"NegativeSize",
                 as<UploadedFile>(R"({"id":7,"original_name":"a","content_type":"b","size_bytes":-1,"sha256":"",)"
                                  R"("status":"ready"})"),
                 false, "invalid value"},
        ReadCase{"NegativeIdReadsForTheChecksToRefuse",
                 as<UploadedFile>(R"({"id":-3,"original_name":"a","content_type":"b","size_bytes":1,"sha256":"",)"
                                  R"("status":"ready"})",
                                  [](const UploadedFile& f) { EXPECT_EQ(f.id, -3); }),
                 true, ""},
        ReadCase{"IdAboveTheSignedRange",
                 as<UploadedFile>(R"({"id":9223372036854775808,"original_name":"a","content_type":"b",)"
                                  R"("size_bytes":1,"sha256":"","status":"ready"})"),
                 false, "invalid value"},
        ReadCase{"NullSha256",
                 as<UploadedFile>(R"({"id":7,"original_name":"a","content_type":"b","size_bytes":1,"sha256":null,)"
                                  R"("status":"ready"})"),
                 false, "invalid type"},
        ReadCase{"SafetyAsAnArrayOfSix",
                 as<Safety>(R"([true,false,"skipped","clean","complete","clean"])",
                            [](const Safety& s) {
                              EXPECT_TRUE(s.blocked);
                              // The fifth of six values. The third, the scan state, is skipped, so
                              // a mix-up of the two states would show. None of the six has a
                              // default, so five are refused.
                              EXPECT_EQ(s.vt_state, "complete");
                            }),
                 true, ""},
        ReadCase{"SafetyAsAnArrayOfFive", as<Safety>(R"([true,false,"a","b","c"])"), false, "invalid length"},
        ReadCase{"SafetyAsAnArrayOfSeven", as<Safety>(R"([true,false,"a","b","c","d","e"])"), false, ""},
        ReadCase{"WorksWithAnEmptyList",
                 as<OwnWorks>(R"({"items":[]})",
                              [](const OwnWorks& w) {
                                // An empty list is a known answer of no works and must stay apart
                                // from none, which is what absent or null items give.
                                ASSERT_TRUE(w.items);
                                // The files of a single work are optional in the same way when it
                                // is an object. As an array it needs all six values: five are
                                // refused for their length, and null must hold the sixth place to
                                // give none. This differs from the upload status, whose last value
                                // may be left off.
                                EXPECT_TRUE(w.items->empty());
                              }),
                 true, ""},
        ReadCase{"WorksWithoutItems",
                 as<OwnWorks>(R"({"total":3})", [](const OwnWorks& w) { EXPECT_EQ(w.items, std::nullopt); }), true, ""},
        ReadCase{"WorksWithNullItems",
                 as<OwnWorks>(R"({"items":null})", [](const OwnWorks& w) { EXPECT_EQ(w.items, std::nullopt); }), true, ""},
        ReadCase{"AWorkWithOnlyAnId", as<OwnWorks>(R"({"items":[{"id":1}]})"), false, "missing field `status`"},
        ReadCase{"AWorkWithoutFiles",
                 as<OwnWork>(R"({"id":1,"status":"published","title":"t","summary":"s","mod_version":"1"})",
                             [](const OwnWork& w) { EXPECT_EQ(w.files, std::nullopt); }),
                 true, ""},
        ReadCase{"AWorkAsAnArrayNeedsItsFiles", as<OwnWork>(R"([1,"published","t","s","1"])"), false, "invalid length"},
        ReadCase{
            "AWorkAsAnArrayWithNullFiles",
            as<OwnWork>(R"([1,"published","t","s","1",null])", [](const OwnWork& w) { EXPECT_EQ(w.files, std::nullopt); }),
            true, ""},
        ReadCase{"AnAttachmentWithoutVisibility",
                 as<OwnAttachment>(R"({"file_id":7,"name":"a.zip","size_bytes":3,"version_type":"latest"})"), false,
                 "missing field `visibility`"},
        ReadCase{"AnAttachmentAsAnArray",
                 as<OwnAttachment>(R"([7,"a.zip",3,"public","latest"])",
                                   [](const OwnAttachment& a) { EXPECT_EQ(a.visibility, "public"); }),
                 true, ""},
        ReadCase{"AStatusThatIsAString", as<UploadStatus>(R"("ready")"), false, "invalid type"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::records
