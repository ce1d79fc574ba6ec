// Event-stream decoding: line framing over any chunking, events to deltas, closing of tool
// calls, finish reasons, usage, and bodies that are not event streams.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "probe.hpp"
#include "providers/sse.hpp"

namespace zorv::providers {
namespace {

using testing::describe;
using testing::SinkProbe;

// What one decoder run yields: the probe's delta strings in the order they were sent, the final
// output rendered by describe, and the usage written as compact JSON, so tests compare plain
// strings.
struct Decoded {
  std::vector<std::string> deltas;
  std::string output;
  std::string usage;
};

// Feeds every chunk in order, then calls the decoder's finish so that a last line without a line
// feed is still read, and only then moves the accumulator into its own finish, which yields output
// and usage. The probe is drained last, so the end deltas that the accumulator's finish sends are
// included. The model name is stored on the accumulator before decoding and decides how cost is
// worked out.
Decoded decode(const std::vector<std::string_view>& chunks, const std::string& model = "m") {
  SinkProbe probe;
  Accumulator acc;
  acc.model = model;
  SseDecoder decoder(acc, probe.sink());
  for (std::string_view chunk : chunks) decoder.feed(chunk);
  decoder.finish();
  auto [output, usage] = std::move(acc).finish(probe.sink());
  return {probe.take(), describe(output), compact(core::write_json(usage))};
}

// Whole body as a single chunk, with the default model.
Decoded decode(std::string_view body) { return decode(std::vector<std::string_view>{body}); }

// Every kind of line and event a stream carries, including multi-byte characters, tool-call
// fragments out of order, a comment, a line that is not JSON and usage after the last choice.
const std::string kStream =
    ": keep-alive\n"
    "\n"
    "event: message\n"
    R"(data: {"choices":[{"delta":{"role":"assistant","content":""}}]})"
    "\n\n"
    R"(data: {"choices":[{"delta":{"reasoning_content":"Think "}}]})"
    "\n\n"
    R"(data: {"choices":[{"delta":{"content":"Héllo "}}]})"
    "\n\n"
    R"(data:{"choices":[{"delta":{"content":"wörld 🌍"}}]})"
    "\n\n"
    R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"q\":"}}]}}]})"
    "\n\n"
    R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"docs_list","arguments":""}}]}}]})"
    "\n\n"
    R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"docs_search"}}]}}]})"
    "\n\n"
    R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"arguments":"{}"}}]}}]})"
    "\n\n"
    R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\"x\"}"}}]}}]})"
    "\n\n"
    R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"
    "\n\n"
    "data: not json\n\n"
    R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7,"cost":0.0031}})"
    "\n\n"
    "data: [DONE]\n\n";

// Expected deltas for kStream. The role delta, the empty content, the comment, the event line, the
// non-JSON line and the usage event send nothing. Index 0 has a name but no id yet, so it starts
// as call_0; its later id call_a is used from then on. Index 1's first argument fragment arrives
// before its name, so it is held and goes out right after start:call_b. The ends come last, in
// index order.
const std::vector<std::string> kStreamDeltas = {
    "reasoning:Think ",
    "text:Héllo ",
    "text:wörld 🌍",
    "start:call_0:docs_list",
    "start:call_b:docs_search",
    R"(args:call_b:{"q":)",
    "args:call_a:{}",
    R"(args:call_b:"x"})",
    "end:call_a",
    "end:call_b",
};

// Tool calls are listed by index, so call_a comes before call_b even though call_b's fragments
// arrived first. Each call's fragments are joined and parsed, for example {"q": and "x"} into
// {"q":"x"}. The finish reason tool_calls becomes ToolUse.
const std::string kStreamOutput =
    R"({"text":"Héllo wörld 🌍","reasoning":"Think ","tool_calls":[)"
    R"({"id":"call_a","name":"docs_list","args":{}},{"id":"call_b","name":"docs_search","args":{"q":"x"}}],)"
    R"("stop":"ToolUse"})";

// prompt_tokens becomes input_tokens and completion_tokens becomes output_tokens. The cost the
// stream reported is kept and marked as coming from the router.
const std::string kStreamUsage =
    R"({"input_tokens":12,"output_tokens":7,"extra":{"cost":0.0031,"cost_source":"router"}})";

TEST(SseDecoder, DecodesAWholeStream) {
  const Decoded got = decode(kStream);
  EXPECT_EQ(got.deltas, kStreamDeltas);
  EXPECT_EQ(got.output, kStreamOutput);
  EXPECT_EQ(got.usage, kStreamUsage);
}

// Tries every cut from 0 to size inclusive. That covers an empty first or last chunk and cuts
// inside a multi-byte character, inside "data:", and between the two line feeds of a blank line.
// ASSERT stops at the first cut that fails.
TEST(SseDecoder, AnyCutIntoTwoChunksDecodesTheSame) {
  const std::string_view body = kStream;
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const Decoded got = decode({body.substr(0, cut), body.substr(cut)});
    ASSERT_EQ(got.deltas, kStreamDeltas) << "cut at byte " << cut;
    ASSERT_EQ(got.output, kStreamOutput) << "cut at byte " << cut;
    ASSERT_EQ(got.usage, kStreamUsage) << "cut at byte " << cut;
  }
}

// Both the LF body and its CRLF copy are fed one byte per chunk. In the CRLF copy the carriage
// return and the line feed land in separate chunks, and the carriage return must still be dropped
// from the line's end.
TEST(SseDecoder, ByteByByteAndCrLfDecodeTheSame) {
  std::string crlf;
  for (char c : kStream) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string* body : std::initializer_list<const std::string*>{&kStream, &crlf}) {
    std::vector<std::string_view> bytes;
    // One-byte views into *body, which outlives the decode call.
    for (std::size_t i = 0; i < body->size(); ++i) bytes.push_back(std::string_view(*body).substr(i, 1));
    const Decoded got = decode(bytes);
    EXPECT_EQ(got.deltas, kStreamDeltas);
    EXPECT_EQ(got.output, kStreamOutput);
  }
}

// \xFF is not valid UTF-8, and \xE2\x82 is a three-byte sequence cut short by the closing quote;
// each becomes one U+FFFD. The literal is split after \xFF because in C++ a hex escape would
// otherwise swallow the following 'b' as another hex digit.
TEST(SseDecoder, InvalidUtf8BecomesReplacementCharacters) {
  const Decoded got = decode(
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF"
      "b\xE2\x82\"}}]}\n");
  EXPECT_EQ(got.deltas, std::vector<std::string>{"text:a\uFFFDb\uFFFD"});
}

// No line feed and no blank line at all: the decoder's finish must still read the held line.
TEST(SseDecoder, ALastLineWithoutLineFeedIsStillRead) {
  const Decoded got = decode(R"(data: {"choices":[{"delta":{"content":"tail"}}]})");
  EXPECT_EQ(got.deltas, std::vector<std::string>{"text:tail"});
}

// An event ends with a blank line, so each of these strings is one complete event.
TEST(SseDecoder, TheEndMarkerDoesNotStopReading) {
  const std::string a = R"(data: {"choices":[{"delta":{"content":"A"}}]})"
                        "\n\n";
  const std::string b = R"(data: {"choices":[{"delta":{"content":"B"}}]})"
                        "\n\n";
  const std::string done = "data: [DONE]\n\n";
  // Lines after the marker wait for the next chunk, then come in order.
  EXPECT_EQ(decode({done + a, b}).deltas, (std::vector<std::string>{"text:A", "text:B"}));
  EXPECT_EQ(decode({done, a}).deltas, std::vector<std::string>{"text:A"});
  // At the end of the body the lines left are read one by one, whatever the chunking was.
  EXPECT_EQ(decode("data: [DONE]\n" + a).deltas, std::vector<std::string>{"text:A"});
  EXPECT_EQ(decode(done + a + b).deltas, (std::vector<std::string>{"text:A", "text:B"}));
  // The 20-byte cut falls just after {" inside b's JSON. The two halves must be joined before b is
  // read, even though they arrive after the marker.
  EXPECT_EQ(decode({done + a + b.substr(0, 20), b.substr(20)}).deltas, (std::vector<std::string>{"text:A", "text:B"}));
  // After the marker, a last line without a line feed is still read at the end of the body.
  EXPECT_EQ(decode(done + a + R"(data: {"choices":[{"delta":{"content":"tail"}}]})").deltas,
            (std::vector<std::string>{"text:A", "text:tail"}));
}

// One line for ingest_sse_line, with done as the value it must return.
struct LineCase {
  const char* line;
  bool done;
};

// GoogleTest prints the parameter with this on failure; the quotes make leading and trailing
// spaces visible.
void PrintTo(const LineCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class SseLine : public ::testing::TestWithParam<LineCase> {};

// The accumulator is left with no model. None of these lines, marker or not, may send a delta.
TEST_P(SseLine, OnlyADataLineWithTheMarkerEnds) {
  SinkProbe probe;
  Accumulator acc;
  EXPECT_EQ(ingest_sse_line(GetParam().line, acc, probe.sink()), GetParam().done) << GetParam().line;
  EXPECT_TRUE(probe.take().empty());
}

// Spaces or a tab after "data:", trailing spaces, and a CRLF ending still count as the marker.
// Extra text, lower case, an upper-case field name, a leading space, a comment, another field, or
// an empty line do not.
INSTANTIATE_TEST_SUITE_P(Markers, SseLine,
                         ::testing::Values(LineCase{"data: [DONE]", true}, LineCase{"data:[DONE]", true},
                                           LineCase{"data: \t[DONE]  \r\n", true}, LineCase{"data: [DONE] x", false},
                                           LineCase{"data: [done]", false}, LineCase{"DATA: [DONE]", false},
                                           LineCase{" data: [DONE]", false}, LineCase{": [DONE]", false},
                                           LineCase{"event: [DONE]", false}, LineCase{"", false}));

// One stream given as its events, one "data:" line each.
struct EventsCase {
  // Used as the test name by the name lambda at the end of the instantiation, so it must be a
  // valid identifier.
  const char* name;
  // Raw JSON of each event, without the "data: " prefix or the blank line.
  std::vector<std::string> events;
  std::vector<std::string> deltas;
  // Expected describe(output) after the accumulator finishes.
  std::string output;
};

void PrintTo(const EventsCase& c, std::ostream* os) { *os << c.name; }

class Events : public ::testing::TestWithParam<EventsCase> {};

// Each event is wrapped as "data: <json>" followed by a blank line and decoded as one body.
TEST_P(Events, DecodeToDeltasAndOutput) {
  std::string body;
  for (const std::string& event : GetParam().events) body += "data: " + event + "\n\n";
  const Decoded got = decode(body);
  EXPECT_EQ(got.deltas, GetParam().deltas);
  EXPECT_EQ(got.output, GetParam().output);
}

// Puts a tool_calls array into a one-choice delta event.
std::string call_event(const std::string& calls) { return R"({"choices":[{"delta":{"tool_calls":)" + calls + "}}]}"; }

// Rules these cases fix. "reasoning" is used only when reasoning_content is absent; a null
// reasoning_content still blocks it. Only the first choice counts. A call named before it has an
// id starts as call_<index>, and later deltas and the output use the id once it arrives. Arguments
// sent before the name go out joined, right after the start. Calls end after all text, in index
// order. Whitespace-only arguments become {}, and unparsable ones are kept under "_raw". A
// nameless call is ended but never started. The last non-null finish reason wins. Members of the
// wrong type are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Events,
    ::testing::Values(
        EventsCase{"EmptyContentSendsNothing",
                   {R"({"choices":[{"delta":{"content":""}}]})"},
                   {},
                   R"({"text":"","reasoning":null,"tool_calls":[],"stop":"EndTurn"})"},
        EventsCase{"ReasoningFallsBackToReasoning",
                   {R"({"choices":[{"delta":{"reasoning":"r"}}]})"},
                   {"reasoning:r"},
                   R"({"text":"","reasoning":"r","tool_calls":[],"stop":"EndTurn"})"},
        EventsCase{"PresentReasoningContentBlocksTheFallback",
                   {R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"r"}}]})"},
                   {},
                   R"({"text":"","reasoning":null,"tool_calls":[],"stop":"EndTurn"})"},
        EventsCase{"OnlyTheFirstChoiceCounts",
                   {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"},
                   {"text:a"},
                   R"({"text":"a","reasoning":null,"tool_calls":[],"stop":"EndTurn"})"},
        EventsCase{
            "NameWithoutIdGetsAGeneratedIdUntilOneArrives",
            {call_event(R"([{"index":0,"function":{"name":"f","arguments":"{\"a\""}}])"),
             call_event(R"([{"index":0,"id":"X","function":{"arguments":":1}"}}])")},
            {"start:call_0:f", R"(args:call_0:{"a")", "args:X::1}", "end:X"},
            R"({"text":"","reasoning":null,"tool_calls":[{"id":"X","name":"f","args":{"a":1}}],"stop":"EndTurn"})"},
        EventsCase{
            "ArgumentsBeforeTheNameGoOutAtOnceAfterTheStart",
            {call_event(R"([{"index":0,"id":"c","function":{"arguments":"{\"p\":"}}])"),
             call_event(R"([{"index":0,"function":{"arguments":"1}"}}])"),
             call_event(R"([{"index":0,"function":{"name":"f"}}])")},
            {"start:c:f", R"(args:c:{"p":1})", "end:c"},
            R"({"text":"","reasoning":null,"tool_calls":[{"id":"c","name":"f","args":{"p":1}}],"stop":"EndTurn"})"},
        EventsCase{"CallsEndInIndexOrderAfterAllText",
                   {call_event(R"([{"index":1,"id":"b","function":{"name":"g","arguments":"{}"}}])"),
                    call_event(R"([{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}])"),
                    R"({"choices":[{"delta":{"content":"later"}}]})"},
                   {"start:b:g", "args:b:{}", "start:a:f", "args:a:{}", "text:later", "end:a", "end:b"},
                   R"({"text":"later","reasoning":null,"tool_calls":[{"id":"a","name":"f","args":{}},)"
                   R"({"id":"b","name":"g","args":{}}],"stop":"EndTurn"})"},
        EventsCase{"WhiteSpaceArgumentsAreEmpty",
                   {call_event(R"([{"id":"c","function":{"name":"f","arguments":"  \t "}}])")},
                   {"start:c:f", "args:c:  \t ", "end:c"},
                   R"({"text":"","reasoning":null,"tool_calls":[{"id":"c","name":"f","args":{}}],"stop":"EndTurn"})"},
        EventsCase{"CutOffArgumentsAreKeptRaw",
                   {call_event(R"([{"id":"c","function":{"name":"f","arguments":"{\"a\": [1,"}}])")},
                   {"start:c:f", R"(args:c:{"a": [1,)", "end:c"},
                   R"({"text":"","reasoning":null,"tool_calls":[{"id":"c","name":"f","args":{"_raw":"{\"a\": [1,"}}],)"
                   R"("stop":"EndTurn"})"},
        EventsCase{
            "ACallWithoutANameIsEndedButNeverStarted",
            {call_event(R"([{"index":2,"function":{"arguments":"{}"}}])")},
            {"end:call_2"},
            R"({"text":"","reasoning":null,"tool_calls":[{"id":"call_2","name":"","args":{}}],"stop":"EndTurn"})"},
        EventsCase{"UnknownFinishReasonIsKeptAsOther",
                   {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"content_filter"}]})"},
                   {"text:x"},
                   R"({"text":"x","reasoning":null,"tool_calls":[],"stop":{"Other":"content_filter"}})"},
        EventsCase{"ALaterFinishReasonReplacesAnEarlierOneAndNullIsIgnored",
                   {R"({"choices":[{"finish_reason":"stop"}]})", R"({"choices":[{"finish_reason":"length"}]})",
                    R"({"choices":[{"delta":{},"finish_reason":null}]})"},
                   {},
                   R"({"text":"","reasoning":null,"tool_calls":[],"stop":"MaxTokens"})"},
        EventsCase{"MembersOfUnexpectedTypesAreSkipped",
                   {"42", "[1,2]", R"({"choices":"x"})", R"({"choices":[7]})",
                    R"({"choices":[{"delta":{"content":5,"reasoning_content":[],"tool_calls":{}}}]})",
                    R"({"choices":[{"delta":"text","finish_reason":3}]})"},
                   {},
                   R"({"text":"","reasoning":null,"tool_calls":[],"stop":"EndTurn"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Matching is case-sensitive: "Stop" and the empty string are not known reasons and are kept as
// Other with their exact text.
TEST(MapStop, FollowsTheTableExactly) {
  EXPECT_EQ(map_stop("stop"), core::StopReason{core::stop::EndTurn{}});
  EXPECT_EQ(map_stop("tool_calls"), core::StopReason{core::stop::ToolUse{}});
  EXPECT_EQ(map_stop("function_call"), core::StopReason{core::stop::ToolUse{}});
  EXPECT_EQ(map_stop("length"), core::StopReason{core::stop::MaxTokens{}});
  EXPECT_EQ(map_stop("Stop"), core::StopReason{core::stop::Other{"Stop"}});
  EXPECT_EQ(map_stop(""), core::StopReason{core::stop::Other{""}});
}

// Model name set on the accumulator; "gpt-4o" and "gpt-4o-mini" get an estimated cost, "other" and
// "llama" do not.
struct UsageCase {
  const char* name;
  std::string model;
  std::vector<std::string> events;
  std::string usage;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class StreamUsage : public ::testing::TestWithParam<UsageCase> {};

// Events here are separated by a single line feed with no blank line, so each data line must be
// read on its own. The braces build a chunk vector so that the overload taking a model can be
// called.
TEST_P(StreamUsage, ComesFromTheLastRecordAndTheCostFromTheLastReport) {
  std::string body;
  for (const std::string& event : GetParam().events) body += "data: " + event + "\n";
  EXPECT_EQ(decode({body}, GetParam().model).usage, GetParam().usage);
}

// Counts come from the last usage record, while a reported cost survives a later record that has
// none. A reported cost of 0 in cost_details still beats the estimate. gpt-4o with 1000 input and
// 500 output tokens is estimated at 0.0075. A priced model with no record gets zero counts and an
// estimated 0.0. An unpriced model without a report has null extra. A negative or fractional count
// reads as 0, and it replaces the earlier 9s. A null usage changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Records, StreamUsage,
    ::testing::Values(
        UsageCase{"LaterRecordReplacesCountsButKeepsTheReportedCost",
                  "other",
                  {R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"cost":0.01}})",
                   R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":8}})"},
                  R"({"input_tokens":20,"output_tokens":8,"extra":{"cost":0.01,"cost_source":"router"}})"},
        UsageCase{"ReportedCostWinsOverThePriceTable",
                  "gpt-4o",
                  {R"({"usage":{"prompt_tokens":1000,"completion_tokens":500,"cost_details":{"total_cost":0}}})"},
                  R"({"input_tokens":1000,"output_tokens":500,"extra":{"cost":0.0,"cost_source":"router"}})"},
        UsageCase{"PricedModelIsEstimated",
                  "gpt-4o",
                  {R"({"usage":{"prompt_tokens":1000,"completion_tokens":500}})"},
                  R"({"input_tokens":1000,"output_tokens":500,"extra":{"cost":0.0075,"cost_source":"estimated"}})"},
        UsageCase{"NoRecordAndAPricedModelCostsZero",
                  "gpt-4o-mini",
                  {R"({"choices":[{"delta":{"content":"x"}}]})"},
                  R"({"input_tokens":0,"output_tokens":0,"extra":{"cost":0.0,"cost_source":"estimated"}})"},
        UsageCase{"UnpricedModelWithoutReportHasNoCost",
                  "llama",
                  {R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})"},
                  R"({"input_tokens":3,"output_tokens":4,"extra":null})"},
        UsageCase{"CountsThatAreNotUnsignedIntegersAreZero",
                  "llama",
                  {R"({"usage":{"prompt_tokens":9,"completion_tokens":9}})",
                   R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})"},
                  R"({"input_tokens":0,"output_tokens":0,"extra":null})"},
        UsageCase{"NullUsageChangesNothing",
                  "llama",
                  {R"({"usage":{"prompt_tokens":9,"completion_tokens":9}})", R"({"usage":null})"},
                  R"({"input_tokens":9,"output_tokens":9,"extra":null})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Once stop is requested, later lines, including the unterminated one read by the decoder's
// finish, neither send deltas nor reach the accumulator.
TEST(SseDecoder, SendsNothingOnceStopped) {
  SinkProbe probe;
  Accumulator acc;
  std::stop_source stop;
  SseDecoder decoder(acc, probe.sink(), stop.get_token());
  decoder.feed(R"(data: {"choices":[{"delta":{"content":"a"}}]})"
               "\n");
  stop.request_stop();
  decoder.feed(R"(data: {"choices":[{"delta":{"content":"b"}}]})"
               "\n");
  decoder.feed(R"(data: {"choices":[{"delta":{"content":"c"}}]})");
  decoder.finish();
  EXPECT_EQ(probe.take(), std::vector<std::string>{"text:a"});
  EXPECT_EQ(acc.text, "a");
}

// Bodies without any "data:" line.
struct BodyCase {
  // Used as the test name by the name lambda.
  const char* name;
  std::string body;
  std::vector<std::string> deltas;
  std::string output;              // when the body is read as an answer
  std::vector<std::string> error;  // otherwise: the error chain
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class NonStreamBody : public ::testing::TestWithParam<BodyCase> {};

// The body goes in 7-byte pieces. With no data line seen, ingest_completion_body then judges what
// the decoder received. An error must send no delta and is compared by its chain. On success, the
// deltas are checked only after the accumulator's finish, so its end deltas are included.
TEST_P(NonStreamBody, IsAnAnswerOnlyWhenItIsACompletion) {
  const BodyCase& c = GetParam();
  SinkProbe probe;
  Accumulator acc;
  acc.model = "gpt-4o";
  SseDecoder decoder(acc, probe.sink());
  // Arrives in pieces, as a body does.
  for (std::size_t at = 0; at < c.body.size(); at += 7) decoder.feed(std::string_view(c.body).substr(at, 7));
  decoder.finish();
  // Every body in this suite lacks a "data:" line; otherwise the check below would not apply.
  ASSERT_FALSE(decoder.saw_data());
  const Result<void> read = ingest_completion_body(decoder, acc, probe.sink());
  if (!c.error.empty()) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().chain(), c.error);
    EXPECT_TRUE(probe.take().empty());
    return;
  }
  ASSERT_TRUE(read.has_value()) << read.error().describe();
  auto [output, usage] = std::move(acc).finish(probe.sink());
  EXPECT_EQ(probe.take(), c.deltas);
  EXPECT_EQ(describe(output), c.output);
}

// 300 filler bytes make the page longer than 200 bytes, so the error chain carries only its first
// 200.
const std::string kLongPage = "<html><body>" + std::string(300, 'x') + "</body></html>";

// A completion with choices[0].message is read as an answer, even when it is pretty-printed across
// many lines. A null content adds no text, reasoning_content becomes a reasoning delta, and each
// call starts in order with its ends after. JSON that is not a completion, an HTML page, or an
// empty body each fail with the same message, followed by the body cut to 200 bytes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, NonStreamBody,
    ::testing::Values(
        BodyCase{"CompletionWithText",
                 R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},)"
                 R"("finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})",
                 {"text:Hello"},
                 R"({"text":"Hello","reasoning":null,"tool_calls":[],"stop":"EndTurn"})",
                 {}},
        BodyCase{"PrettyPrintedCompletionWithToolCalls",
                 "{\n  \"choices\": [{\n    \"message\": {\"content\": null, \"reasoning_content\": \"hm\",\n"
                 "      \"tool_calls\": [{\"id\": \"a\", \"type\": \"function\", \"function\": {\"name\": \"f\", "
                 "\"arguments\": \"{\\\"x\\\":1}\"}},\n"
                 "                     {\"id\": \"b\", \"type\": \"function\", \"function\": {\"name\": \"g\", "
                 "\"arguments\": \"{}\"}}]},\n"
                 "    \"finish_reason\": \"tool_calls\"}]\n}\n",
                 {"reasoning:hm", "start:a:f", R"(args:a:{"x":1})", "start:b:g", "args:b:{}", "end:a", "end:b"},
                 R"({"text":"","reasoning":"hm","tool_calls":[{"id":"a","name":"f","args":{"x":1}},)"
                 R"({"id":"b","name":"g","args":{}}],"stop":"ToolUse"})",
                 {}},
        BodyCase{"HtmlPage", kLongPage, {}, "", {"endpoint did not return an event stream", kLongPage.substr(0, 200)}},
        BodyCase{"JsonThatIsNotACompletion",
                 R"({"error":{"message":"no such model"}})",
                 {},
                 "",
                 {"endpoint did not return an event stream", R"({"error":{"message":"no such model"}})"}},
        BodyCase{"EmptyBody", "", {}, "", {"endpoint did not return an event stream", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain completion's usage is priced like a stream's: gpt-4o with 1000 and 500 tokens gives the
// same estimated 0.0075.
TEST(NonStreamBody, UsageOfACompletionIsCounted) {
  SinkProbe probe;
  Accumulator acc;
  acc.model = "gpt-4o";
  SseDecoder decoder(acc, probe.sink());
  // Fed whole and without a line feed, as a non-streamed reply can be.
  decoder.feed(R"({"choices":[{"message":{"content":"Hi"}}],"usage":{"prompt_tokens":1000,"completion_tokens":500}})");
  decoder.finish();
  ASSERT_TRUE(ingest_completion_body(decoder, acc, probe.sink()).has_value());
  auto [output, usage] = std::move(acc).finish(probe.sink());
  EXPECT_EQ(compact(core::write_json(usage)),
            R"({"input_tokens":1000,"output_tokens":500,"extra":{"cost":0.0075,"cost_source":"estimated"}})");
}

// ----- limits on what an endpoint may send -----

std::string content_line(std::size_t content_bytes) {
  // One data line whose content is content_bytes of 'x', ending in a line feed. 'x' needs no JSON
  // escaping, so the line grows by exactly one byte per content byte.
  return "data: " +
         Json{{"choices", Json::array({Json{{"delta", Json{{"content", std::string(content_bytes, 'x')}}}}})}}.dump() +
         "\n";
}

TEST(SseDecoderLimits, ALineUpToTheLimitIsDecodedAndOneByteMoreFails) {
  // With overhead taken away, a content of largest bytes makes the line, without its line feed,
  // exactly kMaxLineBytes long.
  const std::size_t overhead = content_line(0).size() - 1;  // without its line feed
  const std::size_t largest = SseDecoder::kMaxLineBytes - overhead;
  for (const std::size_t content : {largest, largest + 1}) {
    SinkProbe probe;
    Accumulator acc;
    SseDecoder decoder(acc, probe.sink());
    decoder.feed(content_line(content));
    decoder.finish();
    if (content == largest) {
      // The describe call is reached only when a failure exists, so it is evaluated only when the
      // check fails.
      EXPECT_FALSE(decoder.failure()) << decoder.failure()->describe();
      EXPECT_EQ(acc.text.size(), largest);
    } else {
      ASSERT_TRUE(decoder.failure());
      // The chain lists the outer context first, then the cause.
      EXPECT_EQ(decoder.failure()->chain(),
                (std::vector<std::string>{"error while streaming response",
                                          "an event-stream line is longer than the 16 MiB limit"}));
      // The line that failed adds nothing to the accumulator.
      EXPECT_TRUE(acc.text.empty());
    }
  }
}

// A line that never ends fails as soon as it passes the limit, with the bytes held so far let go,
// and the decoder takes nothing more: memory follows the limit, not what the endpoint sends.
TEST(SseDecoderLimits, AnEndlessLineFailsOnceItPassesTheLimit) {
  SinkProbe probe;
  Accumulator acc;
  SseDecoder decoder(acc, probe.sink());
  // 1 MiB per feed, after a 6-byte "data: " prefix. fed counts only the pieces, so the line held
  // is always fed + 6 bytes, and the limit is passed by the piece that brings fed up to
  // kMaxLineBytes.
  const std::string piece(std::size_t{1} << 20, 'y');
  decoder.feed("data: ");
  std::size_t fed = 0;
  // The 2 * kMaxLineBytes bound ends the loop if the decoder never fails.
  while (!decoder.failure() && fed <= 2 * SseDecoder::kMaxLineBytes) {
    decoder.feed(piece);
    fed += piece.size();
  }
  ASSERT_TRUE(decoder.failure());
  EXPECT_EQ(fed, SseDecoder::kMaxLineBytes) << "the line fails with the first chunk that takes it past the limit";
  // A valid line after the failure must be ignored, not decoded.
  decoder.feed(content_line(1));
  decoder.finish();
  EXPECT_TRUE(probe.take().empty());
}

TEST(SseDecoderLimits, OutputAboveTheLimitFailsWhateverItIsMadeOf) {
  // Each event adds 4 MiB of output. Against the 64 MiB limit, 16 events reach it exactly, and the
  // 17th, kMaxOutputBytes / kPiece + 1, passes it.
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  const std::string text_event = content_line(kPiece);
  // Every repeat targets index 0 with name f, so the arguments of one call keep growing, and they
  // count toward the same total as text.
  const std::string args_event =
      "data: " +
      Json{{"choices",
            Json::array({Json{
                {"delta", Json{{"tool_calls",
                                Json::array({Json{{"index", 0},
                                                  {"function", Json{{"name", "f"},
                                                                    {"arguments", std::string(kPiece, 'a')}}}}})}}}}})}}
          .dump() +
      "\n";
  for (const std::string* event : {&text_event, &args_event}) {
    SinkProbe probe;
    Accumulator acc;
    SseDecoder decoder(acc, probe.sink());
    std::size_t events = 0;
    // The cap of 40 ends the loop if the limit never trips.
    while (!decoder.failure() && events < 40) {
      decoder.feed(*event);
      ++events;
    }
    ASSERT_TRUE(decoder.failure());
    EXPECT_EQ(events, SseDecoder::kMaxOutputBytes / kPiece + 1) << "the event that passed the limit failed";
    EXPECT_EQ(
        decoder.failure()->chain(),
        (std::vector<std::string>{"error while streaming response",
                                  "the model's output (text and tool arguments) is longer than the 64 MiB limit"}));
  }
}

// ----- streams that end early -----

struct EndingCase {
  // Whether broken_stream_error must return an error after the whole body has been fed and the
  // decoder's finish called.
  const char* name;
  std::string body;
  bool broken;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class StreamEnding : public ::testing::TestWithParam<EndingCase> {};

// A stream that has data is broken only when it has neither the [DONE] marker nor a finish reason;
// either one alone is enough.
TEST_P(StreamEnding, IsBrokenWithoutBothTheEndMarkerAndAFinishReason) {
  SinkProbe probe;
  Accumulator acc;
  SseDecoder decoder(acc, probe.sink());
  decoder.feed(GetParam().body);
  decoder.finish();
  const auto error = broken_stream_error(decoder, acc);
  ASSERT_EQ(error.has_value(), GetParam().broken);
  if (error) {
    EXPECT_EQ(error->chain(),
              (std::vector<std::string>{"error while streaming response",
                                        "the stream ended before its end marker and without a finish reason"}));
  }
}

// A text event with no finish reason.
const std::string kTextEvent = R"(data: {"choices":[{"delta":{"content":"Hel"}}]})"
                               "\n\n";
const std::string kStopEvent = R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"
                               "\n\n";

INSTANTIATE_TEST_SUITE_P(
    Bodies, StreamEnding,
    ::testing::Values(EndingCase{"ClosedMidLine", kTextEvent + R"(data: {"choices":[{"delta":{"content":"lo)", true},
                      EndingCase{"ClosedBeforeAnyEvent", R"(data: {"choi)", true},
                      EndingCase{"ClosedAfterEventsWithoutFinish", kTextEvent, true},
                      EndingCase{"OnlyCommentsThenAnUnfinishedEvent", ": ping\n\ndata: {", true},
                      EndingCase{"FinishReasonWithoutEndMarker", kTextEvent + kStopEvent, false},
                      EndingCase{"EndMarkerWithoutFinishReason", kTextEvent + "data: [DONE]\n\n", false},
                      EndingCase{"Whole", kTextEvent + kStopEvent + "data: [DONE]\n\n", false},
                      // No event stream at all: judged as a plain body instead.
                      EndingCase{"NoDataLine", "{\"error\":1}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SseDecoder, ResetForgetsWhatWasReceived) {
  SinkProbe probe;
  Accumulator acc;
  SseDecoder decoder(acc, probe.sink());
  decoder.feed("data: [DONE]\n");
  // kMaxLineBytes + 1 bytes with no line feed fail at once, without waiting for the decoder's
  // finish.
  decoder.feed(std::string(SseDecoder::kMaxLineBytes + 1, 'z'));
  ASSERT_TRUE(decoder.failure());
  // Clears the failure and both seen flags, so the same decoder can read a new body.
  decoder.reset();
  EXPECT_FALSE(decoder.failure());
  EXPECT_FALSE(decoder.saw_data());
  EXPECT_FALSE(decoder.saw_done());
  decoder.feed(kTextEvent);
  decoder.finish();
  // The marker and the failed line added nothing, so the accumulator holds only the new event's
  // text.
  EXPECT_EQ(acc.text, "Hel");
}

}  // namespace
}  // namespace zorv::providers
