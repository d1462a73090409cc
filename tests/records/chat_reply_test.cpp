// Chat exchange records: the model service's reply with keys skipped at every level, its single
// choice, the model list, questionnaire answers and chat attachments.
#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "records/chat_reply.hpp"

namespace vlm::records {
namespace {

// Parses chat service replies, model lists, questionnaire answers and attachments, and compares
// the resulting records or the start of the reader's text. The records differ in strictness, and
// the tests fix where: a reply skips unknown keys, a model entry keeps them, and an attachment
// refuses them. Some records may also come as arrays, in which position replaces the key.
// Attachments are tested both from text and from an already parsed value, since errors from the
// latter can be compared in full.
TEST(ResponseRead, SkipsFurtherKeysAtEveryLevel) {
  // Unknown keys stand in the reply, the choice, the message, the call and the function, so a
  // reader that is strict at any of these levels fails here.
  const auto response = read_response(
      R"({"id":"c1","created":1,"choices":[{"logprobs":null,"finish_reason":"tool_calls","message":{"role":"assistant",)"
      R"("content":null,"refusal":null,"tool_calls":[{"id":"call_1","type":"function","x":1,)"
      R"("function":{"name":"web_search","arguments":"{not json","y":2}}]}}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":3,"details":{"cached":0}},"system_fingerprint":"fp"})");
  ASSERT_TRUE(response) << response.error().text();
  // The choices are optional in the record, so their presence is checked before the first one is
  // taken.
  ASSERT_TRUE(response->choices);
  const Choice& choice = (*response->choices)[0];
  // The input has no `index`; it reads as 0.
  EXPECT_EQ(choice.index, 0u);
  EXPECT_EQ(choice.finish_reason, "tool_calls");
  EXPECT_FALSE(choice.message.content);
  ASSERT_TRUE(choice.message.tool_calls);
  // The arguments are deliberately broken JSON: they are kept as the text the model sent, and
  // reading the reply does not parse them. Code that uses them must handle a parse failure itself.
  EXPECT_EQ(choice.message.tool_calls->at(0), (Call{"call_1", "function", Function{"web_search", "{not json"}}));
  ASSERT_TRUE(response->usage);
  // Usage is kept as compact JSON text with sorted keys, so `completion_tokens` comes first
  // although the input had it second. Its nested `details` stay.
  EXPECT_EQ(response->usage->text, R"({"completion_tokens":3,"details":{"cached":0},"prompt_tokens":10})");
  EXPECT_FALSE(response->error);
}

TEST(ResponseRead, ChoicesMayBeAbsentOrNullAndRecordsMayBeArrays) {
  EXPECT_FALSE(read_response(R"({"choices":null,"usage":null})").value().choices);
  // A reply that carries only an error still reads successfully, so a caller must look at
  // `choices` before using it.
  EXPECT_FALSE(read_response(R"({"error":{"message":"m"}})").value().choices);
  // The choice is index, finish reason, message and a null fourth element; the message inside it
  // is a five-element array with the reasoning text fourth and the calls last.
  const auto array = read_response(R"({"choices":[[2,"stop",["assistant","hi",null,"r",[]],null]]})");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ((*array->choices)[0].index, 2u);
  EXPECT_EQ((*array->choices)[0].message.reasoning, "r");
  EXPECT_TRUE((*array->choices)[0].message.tool_calls->empty());
}

// Each row gives a reply that must fail and the start of the resulting text. The anonymous
// namespace keeps this type apart from the like-named one in the adapter tests.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;  // start of the reader's text
};

// Makes GoogleTest show the case name instead of the raw bytes of the row.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class ResponseRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ResponseRefusal, GivesTheReadersText) {
  const auto response = read_response(GetParam().text);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::Json);
  // Compares only the beginning, so the rows need not state the position that follows the reader's
  // text.
  EXPECT_TRUE(response.error().text().starts_with(GetParam().message)) << response.error().text();
}

// A piece of an object, not a document by itself. It is a `std::string` because the rows join it
// to literals with `+`, which two literals or a string view would not allow.
const std::string kMessage = R"("message":{"role":"assistant","content":"hi"})";

// The reader wants exactly one choice: an empty list is reported by its length, but a second
// choice shows up as trailing characters after the first. `index` may be missing, yet when present
// it must be a non-negative integer, so `1.0` fails. The array `[0,"stop"]` ends before the
// message, hence length 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseRefusal,
    ::testing::Values(
        Refusal{"NoChoice", R"({"choices":[]})", "invalid length 0, expected an array of length 1"},
        Refusal{"TwoChoices",
                R"({"choices":[{"finish_reason":"stop",)" + kMessage + R"(},{"finish_reason":"stop",)" + kMessage + "}]}",
                "trailing characters"},
        Refusal{"FractionalIndex", R"({"choices":[{"index":1.0,"finish_reason":"stop",)" + kMessage + "}]}",
                "invalid type: floating point `1.0`, expected u64"},
        Refusal{"NegativeIndex", R"({"choices":[{"index":-1,"finish_reason":"stop",)" + kMessage + "}]}",
                "invalid value: integer `-1`, expected u64"},
        Refusal{"NullFinishReason", R"({"choices":[{"finish_reason":null,)" + kMessage + "}]}",
                "invalid type: null, expected a string"},
        Refusal{"ContentParts",
                R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":[{"type":"text"}]}}]})",
                "invalid type: sequence, expected a string"},
        Refusal{"CallWithoutType",
                R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","tool_calls":[{"id":"c",)"
                R"("function":{"name":"n","arguments":"{}"}}]}}]})",
                "missing field `type`"},
        Refusal{"ShortArrayChoice", R"({"choices":[[0,"stop"]]})",
                "invalid length 2, expected struct Choice with 4 elements"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(ServiceModelsRead, KeepsEveryOtherMemberOfAModel) {
  // `owned_by` occurs twice in the model, and `object` is a key the list itself does not hold.
  const auto models = read_service_models(
      R"({"object":"list","data":[{"id":"m1","owned_by":"x","caps":{"tools":true},"owned_by":"y"}]})");
  ASSERT_TRUE(models) << models.error().text();
  ASSERT_EQ(models->data.size(), 1u);
  EXPECT_EQ(models->data[0].id, "m1");
  // Members other than `id` are kept as JSON text, so the string keeps its quotes: `"y"`. Of the
  // two `owned_by` members the later one wins, with no duplicate error.
  EXPECT_EQ(models->data[0].other,
            (std::map<std::string, json::RawJson>{{"caps", {R"({"tools":true})"}}, {"owned_by", {R"("y")"}}}));
  EXPECT_TRUE(read_service_models(R"({"data":[{"owned_by":"x"}]})").error().text().starts_with("missing field `id`"));
  EXPECT_TRUE(read_service_models(R"({"data":[{"id":5}]})").error().text().starts_with("invalid type: integer `5`"));
  EXPECT_TRUE(read_service_models(R"({"object":"list"})").error().text().starts_with("missing field `data`"));
  // Unlike a choice or a message, a model is not accepted as an array: without keys its further
  // members would have no names.
  EXPECT_TRUE(read_service_models(R"({"data":[["m1"]]})")
                  .error()
                  .text()
                  .starts_with("invalid type: sequence, expected struct ServiceModel"));
}

TEST(AnswerListRead, TakesTextsListsAndSkippedQuestions) {
  const auto answers = read_answer_list(R"(["Skyrim",null,["a","b"],[]])");
  ASSERT_TRUE(answers) << answers.error().text();
  // Four inputs give four entries; the skipped question keeps its slot, so positions still match
  // the questions.
  ASSERT_EQ(answers->size(), 4u);
  EXPECT_EQ(answers->at(0), StructuredAnswer{"Skyrim"});
  // Null means the question was skipped and reads as an empty optional. The empty list below is a
  // given answer with nothing chosen, and the two must stay distinct.
  EXPECT_FALSE(answers->at(1));
  EXPECT_EQ(answers->at(2), (StructuredAnswer{std::vector<std::string>{"a", "b"}}));
  EXPECT_EQ(answers->at(3), StructuredAnswer{std::vector<std::string>{}});
  // One bad element refuses the whole list, even after a good one as in `["a",1]`. A number inside
  // an inner list fails just like one outside it.
  for (const char* bad : {R"(["a",1])", R"([["a",2]])", R"([true])", R"([{"a":"b"}])"}) {
    const auto refused = read_answer_list(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().text().starts_with("data did not match any variant of untagged enum StructuredAnswer"))
        << refused.error().text();
  }
}

TEST(AttachmentText, WritesKindFirstAndRefusesExtraDocumentKeys) {
  EXPECT_EQ(json::write(Attachment{ImageAttachment{"a.png", "data:image/png;base64,AA=="}}),
            R"({"kind":"image","name":"a.png","dataUrl":"data:image/png;base64,AA=="})");
  const Attachment document = DocumentAttachment{"notes.md", "# Notes"};
  const std::string text = json::write(document);
  EXPECT_EQ(text, R"({"kind":"document","name":"notes.md","markdown":"# Notes"})");
  // Reading back the written text must give an equal attachment, including which kind it holds.
  EXPECT_EQ(json::read<Attachment>(text).value(), document);
  EXPECT_TRUE(json::read<Attachment>(R"({"kind":"document","name":"n","markdown":"m","size":1})")
                  .error()
                  .display()
                  .starts_with("unknown field `size`, expected `name` or `markdown`"));
  // The `kind` value selects the record to read, so an unknown one is refused by name.
  EXPECT_TRUE(json::read<Attachment>(R"({"kind":"audio","name":"n"})")
                  .error()
                  .display()
                  .starts_with("unknown variant `audio`, expected `image` or `document`"));
  // The name is available without first asking which kind of attachment it is.
  EXPECT_EQ(Attachment(ImageAttachment{"a.png", "data:"}).name(), "a.png");
}

struct AttachmentCase {
  std::string name;
  std::string text;
  // Tells whether `outcome` is a written attachment or an error; it is checked first, so a wrong
  // result is not mistaken for a differing text.
  bool reads;
  std::string outcome;  // the attachment written back, or the reader's text
};

void PrintTo(const AttachmentCase& c, std::ostream* out) { *out << c.name; }

class AttachmentRead : public ::testing::TestWithParam<AttachmentCase> {};

// Attachments arrive inside the parsed arguments of a turn.
TEST_P(AttachmentRead, ReadsOrNamesTheFault) {
  // The parsed object holds its keys sorted, so `dataUrl` comes before `kind`; the reader
  // therefore cannot rely on meeting `kind` first.
  const auto attachment = json::from_value<Attachment>(nlohmann::json::parse(GetParam().text));
  // Prints whichever side exists, the attachment or the error, as reading the missing one would be
  // invalid.
  ASSERT_EQ(attachment.has_value(), GetParam().reads)
      << (attachment ? json::write(*attachment) : attachment.error().display());
  // The error is compared in full here, without a line or column, because the value no longer
  // knows its place in a text.
  EXPECT_EQ(attachment ? json::write(*attachment) : attachment.error().display(), GetParam().outcome);
}

// Lengths in the array refusals do not count the leading kind: `["document","notes.md"]` has two
// elements but is reported as length 1, and the image array of four as length 3. The image rows
// with a bare `data:` show that the address is not examined while reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttachmentRead,
    ::testing::Values(AttachmentCase{"Image", R"({"name":"a.png","dataUrl":"data:image/png;base64,AA==","kind":"image"})",
                                     true, R"({"kind":"image","name":"a.png","dataUrl":"data:image/png;base64,AA=="})"},
                      AttachmentCase{"ImageWithAThirdKey", R"({"kind":"image","name":"a.png","dataUrl":"data:","size":3})",
                                     false, "unknown field `size`, expected `name` or `dataUrl`"},
                      AttachmentCase{"DocumentWithoutMarkdown", R"({"kind":"document","name":"notes.md"})", false,
                                     "missing field `markdown`"},
                      AttachmentCase{"ImageAsArray", R"(["image","a.png","data:"])", true,
                                     R"({"kind":"image","name":"a.png","dataUrl":"data:"})"},
                      AttachmentCase{"DocumentArrayOfOne", R"(["document","notes.md"])", false,
                                     "invalid length 1, expected struct variant Attachment::Document with 2 elements"},
                      AttachmentCase{"ImageArrayOfThree", R"(["image","a.png","data:",1])", false,
                                     "invalid length 3, expected 2 elements in sequence"},
                      AttachmentCase{"Text", R"("notes.md")", false,
                                     R"(invalid type: string "notes.md", expected internally tagged enum Attachment)"}),
    [](const ::testing::TestParamInfo<AttachmentCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::records
