// The adapter against a scripted local endpoint: the request on the wire, streamed answers,
// retries, broken streams, connection reuse, cancellation, bodies that are not streams, and
// the API key kept out of every error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <ostream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/tasks/runtime.hpp"
#include "probe.hpp"
#include "providers/openai_adapter.hpp"
#include "scripted_server.hpp"

namespace zorv::providers {
namespace {

using namespace std::chrono_literals;
using testing::event_stream;
using testing::Piece;
using testing::plain;
using testing::ScriptedResponse;
using testing::ScriptedServer;
using testing::silent;
using testing::SinkProbe;

// Every adapter in these tests is built with this key. The key tests search error descriptions for
// this exact string, so the string must not turn up in them for any other reason.
constexpr const char* kKey = "sk-test-0123456789abcdef";

// Records the back-off waits instead of waiting.
class RecordedSleeps {
 public:
  // The returned callable captures `this`, so the RecordedSleeps must outlive every adapter given
  // it. It returns true at once, so each back-off counts as done without real time passing and the
  // next attempt follows immediately.
  Sleep sleep() {
    return [this](std::chrono::milliseconds delay, std::stop_token) {
      // Concurrent calls on one adapter share one RecordedSleeps, so every wait is recorded under
      // the lock.
      std::lock_guard lock(mutex_);
      delays_.push_back(delay.count());
      return true;
    };
  }
  // Returns a copy taken under the lock, so the caller compares a snapshot while other threads may
  // still record.
  std::vector<long> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  // Mutable so that the const delays() can still lock it.
  mutable std::mutex mutex_;
  std::vector<long> delays_;
};

// Every adapter built here uses the recorded sleeps, so no retry test waits in real time. The
// model name defaults to "test-model" unless a test needs the one that prices the usage.
OpenAiAdapter adapter_for(const std::string& base_url, RecordedSleeps& sleeps, std::string model = "test-model") {
  return OpenAiAdapter(kKey, std::move(model)).with_base_url(base_url).with_sleep(sleeps.sleep());
}

// A request of one user block holding one text part, which is the smallest request the adapter is
// asked to send.
core::ModelRequest question(std::string text = "hi") {
  core::ModelRequest request;
  request.blocks = {core::ContextBlock{core::Role::User, {core::content::Text{std::move(text)}}}};
  return request;
}

// One streamed chunk carrying a single content delta, as the JSON that follows "data: " on an
// event line. event_stream and the tests add the framing around it.
std::string text_event(const std::string& text) {
  return Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}}}})}}.dump();
}

// 1000 prompt and 500 completion tokens with no cost field. For gpt-4o the tests expect this to
// become an estimated cost of 0.0075, and for an unpriced model `extra` is null.
const std::string kUsageEvent = R"({"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":500}})";

// Two text deltas and the end marker. The tests expect the answer "Hello there" from it, passed on
// as "text:Hello" and then "text: there".
ScriptedResponse hello_stream() { return event_stream({text_event("Hello"), text_event(" there"), "[DONE]"}); }

// Success maps to an empty chain, so a case whose expected error is {} compares equal. Otherwise
// the chain runs from the outermost message down to its cause, for example "giving up after 4
// attempt(s)" before the status line.
std::vector<std::string> chain_of(const host::ModelCallResult& result) {
  return result ? std::vector<std::string>{} : result.error().chain();
}

TEST(OpenAiAdapterCall, SendsTheExactRequest) {
  ScriptedServer server;
  server.push(hello_stream());
  RecordedSleeps sleeps;
  // The temperature is the float 0.2f. Widened to double in the JSON body it prints as
  // 0.20000000298023224, which is the value the exact body below expects.
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps, "gpt-4o").with_default_params({0.2f, 256u});
  core::ModelRequest request;
  request.blocks = {core::ContextBlock{core::Role::System, {core::content::Text{"Be brief."}}},
                    core::ContextBlock{core::Role::User, {core::content::Text{"Where is the guide?"}}}};
  request.tools = {core::ToolSchema{"docs_list", "Lists documents.", Json{{"type", "object"}}, std::nullopt}};
  SinkProbe probe;

  // An empty stop token, so nothing can cancel this call.
  ASSERT_TRUE(adapter.call(request, probe.sink(), {}).has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  // The server's base URL has the path /v1, and the adapter appends "/chat/completions" to it
  // without normalising it (see the double-slash test).
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.headers.at("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.headers.at("content-type"), "application/json");
  // The request must not ask for an Expect handshake; the body goes out together with the headers.
  EXPECT_FALSE(sent.headers.contains("expect"));
  // The comparison is byte for byte, so key order (alphabetical here), compact spacing and float
  // formatting are all part of what is checked.
  EXPECT_EQ(sent.body, R"({"max_tokens":256,"messages":[{"content":"Be brief.","role":"system"},)"
                       R"({"content":"Where is the guide?","role":"user"}],"model":"gpt-4o","stream":true,)"
                       R"("stream_options":{"include_usage":true},"temperature":0.20000000298023224,)"
                       R"("tools":[{"function":{"description":"Lists documents.","name":"docs_list",)"
                       R"("parameters":{"type":"object"}},"type":"function"}]})");
  // Ties the wire body to build_body, so a change to one that the other does not share fails here.
  EXPECT_EQ(sent.body, compact(adapter.build_body(request)));
}

TEST(OpenAiAdapterCall, ABaseUrlEndingInASlashGivesADoubleSlash) {
  ScriptedServer server;
  server.push(hello_stream());
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url() + "/", sleeps);
  SinkProbe probe;
  ASSERT_TRUE(adapter.call(question(), probe.sink(), {}).has_value());
  // A trailing slash on the base URL is kept as given, which produces an empty path segment.
  EXPECT_EQ(server.requests().at(0).target, "/v1//chat/completions");
}

struct FramingCase {
  const char* name;
  ScriptedResponse::Framing framing;
};

// Gives gtest a readable name for each parameter instead of a byte dump.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class StreamFraming : public ::testing::TestWithParam<FramingCase> {};

// Events cut in the middle of lines and characters, arriving with pauses, decode to the deltas
// and output of the unbroken stream, whatever frames the body.
TEST_P(StreamFraming, DeltasAndOutputDoNotDependOnHowTheBodyArrives) {
  // The body mixes CRLF and LF event terminators and carries non-ASCII text. It also holds a tool
  // call whose arguments are split over two events, a finish reason, the usage event and the end
  // marker.
  const std::string body =
      "data: " + text_event("Grüße") + "\r\n\r\n" +
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":)"
      R"({"name":"docs_read","arguments":"{\"path\":"}}]}}]})"
      "\n\n" +
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.md\"}"}}]},)"
      R"("finish_reason":"tool_calls"}]})"
      "\n\n" +
      "data: " + kUsageEvent + "\n\ndata: [DONE]\n\n";
  ScriptedResponse response;
  response.framing = GetParam().framing;
  // 13-byte slices with a 1 ms pause each. The first slice is "data: " plus 7 bytes of JSON, and
  // later cuts fall inside JSON strings, line ends and the multibyte characters of "Grüße".
  for (std::size_t at = 0; at < body.size(); at += 13) response.body.push_back(Piece{body.substr(at, 13), 1ms});
  ScriptedServer server;
  server.push(response);
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps, "gpt-4o");
  SinkProbe probe;

  const auto result = adapter.call(question(), probe.sink(), {});

  ASSERT_TRUE(result.has_value()) << result.error().describe();
  // Argument deltas are passed on in the pieces the endpoint sent them, not joined; each delta is
  // tagged with its call id.
  EXPECT_EQ(probe.take(), (std::vector<std::string>{"text:Grüße", "start:c1:docs_read", R"(args:c1:{"path":)",
                                                    R"(args:c1:"a.md"})", "end:c1"}));
  // The output joins the two argument pieces into parsed JSON, and the finish reason "tool_calls"
  // becomes the stop reason ToolUse.
  EXPECT_EQ(testing::describe(result->first),
            R"({"text":"Grüße","reasoning":null,"tool_calls":[{"id":"c1","name":"docs_read","args":{"path":"a.md"}}],)"
            R"("stop":"ToolUse"})");
  EXPECT_EQ(compact(core::write_json(result->second)),
            R"({"input_tokens":1000,"output_tokens":500,"extra":{"cost":0.0075,"cost_source":"estimated"}})");
}

// The same body under chunked transfer, a Content-Length body and a body ended by closing the
// connection; the case names become the test names.
INSTANTIATE_TEST_SUITE_P(Framings, StreamFraming,
                         ::testing::Values(FramingCase{"Chunked", ScriptedResponse::Framing::Chunked},
                                           FramingCase{"ContentLength", ScriptedResponse::Framing::Length},
                                           FramingCase{"ConnectionClose", ScriptedResponse::Framing::Close}),
                         [](const auto& info) { return std::string(info.param.name); });

// `usage_event` is the raw JSON of the last data event, and `usage` is the expected compact JSON
// of the call's Usage.
struct CostCase {
  const char* name;
  std::string model;
  std::string usage_event;
  std::string usage;
};

void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

class CallUsage : public ::testing::TestWithParam<CostCase> {};

// A cost inside the usage event replaces the estimate and is labelled "router". A model without a
// known price gets a null `extra`, with no estimate at all.
TEST_P(CallUsage, ReportedCostWinsOverTheEstimate) {
  ScriptedServer server;
  server.push(event_stream({text_event("x"), GetParam().usage_event, "[DONE]"}));
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps, GetParam().model);
  SinkProbe probe;
  const auto result = adapter.call(question(), probe.sink(), {});
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  EXPECT_EQ(compact(core::write_json(result->second)), GetParam().usage);
}

INSTANTIATE_TEST_SUITE_P(
    Costs, CallUsage,
    ::testing::Values(
        CostCase{"Estimated", "gpt-4o", kUsageEvent,
                 R"({"input_tokens":1000,"output_tokens":500,"extra":{"cost":0.0075,"cost_source":"estimated"}})"},
        CostCase{"Reported", "gpt-4o",
                 R"({"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":500,"cost":0.0031}})",
                 R"({"input_tokens":1000,"output_tokens":500,"extra":{"cost":0.0031,"cost_source":"router"}})"},
        CostCase{"Unpriced", "some/model", kUsageEvent, R"({"input_tokens":1000,"output_tokens":500,"extra":null})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- retries -----

ScriptedResponse broken_status(int status) {
  // A status line and a partial body, then the connection is cut. The expected error shows such a
  // body as empty text, for example "502 Bad Gateway: ".
  ScriptedResponse response;
  response.status = status;
  response.body = {Piece{"partial err"}};
  response.end = ScriptedResponse::End::Cut;
  return response;
}

struct RetryCase {
  const char* name;
  // The server keeps answering with the last pushed response, so one 503 entry stands for every
  // attempt.
  std::vector<ScriptedResponse> responses;  // the last repeats
  std::vector<std::string> error;           // empty: the call succeeds
  std::size_t requests;
  std::vector<long> delays;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(Retries, FollowTheStatusAndBackOff) {
  const RetryCase& c = GetParam();
  ScriptedServer server;
  for (const auto& response : c.responses) server.push(response);
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps);
  SinkProbe probe;

  const auto result = adapter.call(question(), probe.sink(), {});

  // Compares the whole error chain, messages and their order included, not only success or
  // failure.
  EXPECT_EQ(chain_of(result), c.error);
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first.text, "Hello there");
    EXPECT_EQ(probe.take(), (std::vector<std::string>{"text:Hello", "text: there"}));
  } else {
    // A failed status is settled before any event is read, so no delta reaches the sink on any
    // failed attempt.
    EXPECT_TRUE(probe.take().empty());
  }
  EXPECT_EQ(server.requests().size(), c.requests);
  EXPECT_EQ(sleeps.delays(), c.delays);
  // Every attempt sends the same body.
  for (const auto& request : server.requests()) EXPECT_EQ(request.body, server.requests().front().body);
}

// The back-off doubles from 250 ms: four attempts need three waits, 250, 500 and 1000. 429, 5xx
// and even 599 are retried; 400, 401 and 301 fail on the first attempt with no wait. A code
// without a known phrase is shown as "<unknown status code>".
INSTANTIATE_TEST_SUITE_P(
    Sequences, Retries,
    ::testing::Values(RetryCase{"Unavailable3TimesThenOk",
                                {plain(503, "busy"), plain(503, "busy"), plain(503, "busy"), hello_stream()},
                                {},
                                4,
                                {250, 500, 1000}},
                      RetryCase{"AlwaysUnavailable",
                                {plain(503, "overloaded")},
                                {"giving up after 4 attempt(s)", "OpenAI returned 503 Service Unavailable: overloaded"},
                                4,
                                {250, 500, 1000}},
                      RetryCase{"TooManyRequestsThenOk", {plain(429, "slow down"), hello_stream()}, {}, 2, {250}},
                      RetryCase{"BadRequestIsNotRetried",
                                {plain(400, R"({"error":"bad"})"), hello_stream()},
                                {R"(OpenAI returned 400 Bad Request: {"error":"bad"})"},
                                1,
                                {}},
                      RetryCase{"UnauthorizedIsNotRetried",
                                {plain(401, "no key"), hello_stream()},
                                {"OpenAI returned 401 Unauthorized: no key"},
                                1,
                                {}},
                      RetryCase{"RedirectIsNeitherFollowedNorRetried",
                                {plain(301, "moved"), hello_stream()},
                                {"OpenAI returned 301 Moved Permanently: moved"},
                                1,
                                {}},
                      RetryCase{"StatusWithoutPhrase",
                                {plain(599, "odd")},
                                {"giving up after 4 attempt(s)", "OpenAI returned 599 <unknown status code>: odd"},
                                4,
                                {250, 500, 1000}},
                      RetryCase{"ErrorBodyThatBreaksCountsAsEmpty",
                                {broken_status(502)},
                                {"giving up after 4 attempt(s)", "OpenAI returned 502 Bad Gateway: "},
                                4,
                                {250, 500, 1000}},
                      RetryCase{"BrokenErrorThenOk", {broken_status(500), hello_stream()}, {}, 2, {250}}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on unused_port(), so every attempt is refused. The innermost cause is text from
// the system, so only its presence is checked.
TEST(OpenAiAdapterCall, ARefusedConnectionIsRetriedThenGivenUp) {
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1", sleeps);
  SinkProbe probe;
  const auto result = adapter.call(question(), probe.sink(), {});
  ASSERT_FALSE(result.has_value());
  const auto& chain = result.error().chain();
  ASSERT_EQ(chain.size(), 3u) << result.error().describe();
  EXPECT_EQ(chain[0], "giving up after 4 attempt(s)");
  EXPECT_EQ(chain[1], "failed to send request to OpenAI");
  EXPECT_FALSE(chain[2].empty());
  EXPECT_EQ(sleeps.delays(), (std::vector<long>{250, 500, 1000}));
}

// The first back-off starts the server on that same port, so the second attempt connects. The test
// expects exactly one wait of 250 ms and one request reaching the server.
TEST(OpenAiAdapterCall, ARefusedConnectionIsRetriedUntilTheEndpointListens) {
  const std::uint16_t port = testing::unused_port();
  std::optional<ScriptedServer> server;
  std::vector<long> delays;
  OpenAiAdapter adapter = OpenAiAdapter(kKey, "m")
                              .with_base_url("http://127.0.0.1:" + std::to_string(port) + "/v1")
                              .with_sleep([&](std::chrono::milliseconds delay, std::stop_token) {
                                delays.push_back(delay.count());
                                // The server is started only on the first wait, so later waits
                                // would not replace it.
                                if (!server) {
                                  server.emplace(port);
                                  server->push(hello_stream());
                                }
                                return true;
                              });
  SinkProbe probe;
  const auto result = adapter.call(question(), probe.sink(), {});
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  EXPECT_EQ(result->first.text, "Hello there");
  EXPECT_EQ(delays, std::vector<long>{250});
  EXPECT_EQ(server->requests().size(), 1u);
}

// The stream is cut after a text delta and a tool call start. The pushed hello_stream is never
// reached, because a failure after acceptance is not retried.
TEST(OpenAiAdapterCall, AStreamThatBreaksAfterAcceptanceFailsWithoutRetry) {
  ScriptedResponse response = event_stream(
      {text_event("partial"),
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"docs_read"}}]}}]})"});
  response.end = ScriptedResponse::End::Cut;
  ScriptedServer server;
  server.push(response);
  server.push(hello_stream());
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps);
  SinkProbe probe;

  const auto result = adapter.call(question(), probe.sink(), {});

  ASSERT_FALSE(result.has_value());
  const auto& chain = result.error().chain();
  // The chain is two deep: the streaming failure and its cause. There is no "giving up" entry
  // because only one attempt is made.
  ASSERT_EQ(chain.size(), 2u) << result.error().describe();
  EXPECT_EQ(chain[0], "error while streaming response");
  // What was sent stays sent; no call is ended.
  EXPECT_EQ(probe.take(), (std::vector<std::string>{"text:partial", "start:c1:docs_read"}));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(sleeps.delays().empty());
}

// A stream that ends cleanly but before its end marker and without a finish reason was cut off:
// it is no answer. When nothing of it was passed on it is asked for again.
struct EarlyEndCase {
  const char* name;
  std::vector<std::string> events;  // of the first response, sent whole; the second is hello_stream()
  std::vector<std::string> error;   // empty: the call answers
  std::string text;                 // the answer's text when it answers
  std::size_t requests;
};

void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.name; }

class EarlyEnd : public ::testing::TestWithParam<EarlyEndCase> {};

// The first response is followed by hello_stream, so a retried case answers "Hello there" and
// shows two requests.
TEST_P(EarlyEnd, IsAnErrorUnlessTheStreamFinished) {
  const EarlyEndCase& c = GetParam();
  ScriptedServer server;
  server.push(event_stream(c.events));
  server.push(hello_stream());
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps);
  SinkProbe probe;

  const auto result = adapter.call(question(), probe.sink(), {});

  EXPECT_EQ(chain_of(result), c.error);
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first.text, c.text);
  }
  EXPECT_EQ(server.requests().size(), c.requests);
}

const std::vector<std::string> kCutOff = {"error while streaming response",
                                          "the stream ended before its end marker and without a finish reason"};

// An unfinished first line yields no event and nothing is passed on, so that case is asked for
// again. Once "Hel" has been streamed, a cut is an error on the spot. A finish reason alone is
// enough to make an answer.
INSTANTIATE_TEST_SUITE_P(
    Streams, EarlyEnd,
    ::testing::Values(
        EarlyEndCase{"ClosedMidLine", {text_event("Hel"), R"({"choices":[{"delta":{"content":"lo)"}, kCutOff, "", 1},
        EarlyEndCase{"ClosedAfterEventsWithoutFinish", {text_event("Hel")}, kCutOff, "", 1},
        EarlyEndCase{"ClosedBeforeAnyEventIsAskedForAgain", {R"({"choi)"}, {}, "Hello there", 2},
        EarlyEndCase{"FinishReasonWithoutEndMarker",
                     {text_event("Hel"), R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
                     {},
                     "Hel",
                     1}),
    [](const auto& info) { return std::string(info.param.name); });

// Every attempt gets the same unfinished line. The chain puts "giving up" in front of the cut-off
// pair, and no delta is ever passed on.
TEST(OpenAiAdapterCall, AStreamThatNeverGetsAnEventIsGivenUpAfterEveryAttempt) {
  ScriptedServer server;
  server.push(event_stream({R"({"choi)"}));
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps);
  SinkProbe probe;
  const auto result = adapter.call(question(), probe.sink(), {});
  std::vector<std::string> expected = {"giving up after 4 attempt(s)"};
  expected.insert(expected.end(), kCutOff.begin(), kCutOff.end());
  EXPECT_EQ(chain_of(result), expected);
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_TRUE(probe.take().empty());
}

// An endpoint that streams without end is cut off at the limit: the call fails naming it, promptly,
// and the connection is dropped rather than read to its end.
TEST(OpenAiAdapterCall, AnEndlessLineOrOutputEndsTheCallAtItsLimit) {
  // std::size_t{1} << 20 is 1 MiB. The first response repeats 1 MiB of "x" after "data: " with no
  // line end, so a single line passes 16 MiB after about sixteen pieces. The second sends whole
  // events of 1 MiB text each, so the output passes 64 MiB after about sixty-four events.
  ScriptedResponse endless_line;
  endless_line.body = {Piece{"data: "}};
  endless_line.forever = Piece{std::string(std::size_t{1} << 20, 'x')};
  ScriptedResponse endless_output;
  endless_output.forever = Piece{"data: " + text_event(std::string(std::size_t{1} << 20, 'x')) + "\n\n"};
  const std::vector<std::pair<ScriptedResponse, std::string>> cases = {
      {endless_line, "an event-stream line is longer than the 16 MiB limit"},
      {endless_output, "the model's output (text and tool arguments) is longer than the 64 MiB limit"}};
  for (const auto& [response, reason] : cases) {
    ScriptedServer server;
    server.push(response);
    RecordedSleeps sleeps;
    OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps);
    SinkProbe probe;
    const auto result = adapter.call(question(), probe.sink(), {});
    EXPECT_EQ(chain_of(result), (std::vector<std::string>{"error while streaming response", reason}));
    // Both limits are hit while streaming, so neither case makes a second request.
    EXPECT_EQ(server.requests().size(), 1u) << "a failure while streaming is not retried";
  }
}

// ----- connections -----

TEST(OpenAiAdapterCall, ConsecutiveCallsReuseOneConnection) {
  // One pushed response serves all five calls, because the server repeats the last response.
  ScriptedServer server;
  server.push(hello_stream());
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps);
  for (int call = 0; call < 5; ++call) {
    SinkProbe probe;
    const auto result = adapter.call(question(), probe.sink(), {});
    ASSERT_TRUE(result.has_value()) << result.error().describe();
    EXPECT_EQ(result->first.text, "Hello there");
  }
  EXPECT_EQ(server.requests().size(), 5u);
  // All five calls went over the first connection the server accepted.
  EXPECT_EQ(server.connections(), 1);
}

TEST(OpenAiAdapterCall, ConcurrentCallsOnOneAdapter) {
  ScriptedServer server;
  ScriptedResponse slow = hello_stream();
  // A 2 ms pause per piece keeps each call open long enough for calls on other threads to overlap
  // it.
  for (auto& piece : slow.body) piece.pause = 2ms;
  server.push(slow);
  RecordedSleeps sleeps;
  // Shared ownership lets each async task hold the adapter for as long as it runs.
  auto adapter = std::make_shared<OpenAiAdapter>(adapter_for(server.base_url(), sleeps));
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 3;
  std::vector<std::future<int>> successes;
  for (int thread = 0; thread < kThreads; ++thread) {
    successes.push_back(std::async(std::launch::async, [adapter] {
      int ok = 0;
      for (int call = 0; call < kCallsEach; ++call) {
        SinkProbe probe;
        const auto result = adapter->call(question(), probe.sink(), {});
        // A call counts only if its own probe saw exactly the two deltas, so deltas must not cross
        // between concurrent calls.
        if (result && result->first.text == "Hello there" && probe.take().size() == 2) ++ok;
      }
      return ok;
    }));
  }
  for (auto& success : successes) EXPECT_EQ(success.get(), kCallsEach);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kCallsEach));
  // At most one connection per thread, since a thread has at most one call in flight.
  EXPECT_LE(server.connections(), kThreads);
}

// A run builds an adapter of its own; the connection belongs to the process, not to the adapter.
TEST(OpenAiAdapterCall, RunsWithAdaptersOfTheirOwnShareOneConnection) {
  // Twenty adapters are built in turn. The test expects the connection to be kept by something
  // that outlives each adapter, and keyed by the origin alone.
  ScriptedServer server;
  server.push(hello_stream());
  RecordedSleeps sleeps;
  for (int run = 0; run < 20; ++run) {
    // Another path and model on the same origin is the same endpoint as far as connections go.
    OpenAiAdapter adapter = adapter_for(run % 2 == 0 ? server.base_url() : server.base_url() + "/other", sleeps,
                                        "model-" + std::to_string(run));
    SinkProbe probe;
    const auto result = adapter.call(question(), probe.sink(), {});
    ASSERT_TRUE(result.has_value()) << result.error().describe();
  }
  EXPECT_EQ(server.requests().size(), 20u);
  EXPECT_EQ(server.connections(), 1);
  // The connection is still open after the last adapter is gone.
  EXPECT_EQ(server.open_connections(), 1) << "the connection stays open for the next run";
}

// Runs on several threads at once, each with its own adapter: a connection for each call in
// flight at most, and the connections outlive the runs for the next ones.
TEST(OpenAiAdapterCall, ConcurrentRunsReuseTheProcesssConnections) {
  ScriptedServer server;
  ScriptedResponse slow = hello_stream();
  for (auto& piece : slow.body) piece.pause = 2ms;
  server.push(slow);
  constexpr int kThreads = 4;
  constexpr int kRunsEach = 5;
  // The same round of runs is made twice, so the second round can be checked against the
  // connections the first left open.
  auto runs = [&] {
    std::vector<std::future<int>> successes;
    for (int thread = 0; thread < kThreads; ++thread) {
      successes.push_back(std::async(std::launch::async, [&server] {
        int ok = 0;
        for (int run = 0; run < kRunsEach; ++run) {
          RecordedSleeps sleeps;
          OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps);
          SinkProbe probe;
          const auto result = adapter.call(question(), probe.sink(), {});
          if (result && result->first.text == "Hello there") ++ok;
        }
        return ok;
      }));
    }
    int ok = 0;
    for (auto& success : successes) ok += success.get();
    return ok;
  };
  EXPECT_EQ(runs(), kThreads * kRunsEach);
  const int after_first_round = server.connections();
  EXPECT_GE(after_first_round, 1);
  // Four threads can have at most four calls in flight, so the first round needs at most four
  // connections.
  EXPECT_LE(after_first_round, kThreads);
  EXPECT_EQ(runs(), kThreads * kRunsEach);
  // The second round may need a connection only where more calls overlapped than in the first.
  EXPECT_LE(server.connections(), kThreads);
  // Two rounds of 4 threads times 5 runs give 40 requests.
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(2 * kThreads * kRunsEach));
}

// ----- cancellation -----

// A call running on a thread of its own. Declared before the server, so the server goes away
// first and a call that failed to stop still ends before its thread is joined.
struct RunningCall {
  // The call observes this source's token. The jthread's own stop request on destruction goes to a
  // token the call never sees, so joining does not cancel anything.
  std::stop_source stop;
  std::promise<host::ModelCallResult> promise;
  std::future<host::ModelCallResult> result = promise.get_future();
  // Declared last and so destroyed first: the thread is joined before the promise and future it
  // writes to are destroyed.
  std::jthread thread;

  // The adapter and probe are captured by reference and must outlive the thread.
  void start(OpenAiAdapter& adapter, SinkProbe& probe) {
    thread = std::jthread(
        [this, &adapter, &probe] { promise.set_value(adapter.call(question(), probe.sink(), stop.get_token())); });
  }
};

struct AbortCase {
  const char* name;
  ScriptedResponse response;
  bool first_delta;  // whether a delta arrives before the abort
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class Abort : public ::testing::TestWithParam<AbortCase> {};

// Destruction runs in reverse order: the server goes first, then the call's thread is joined, and
// only then the adapter it was using. The adapter is created after the server because it needs the
// base URL.
TEST_P(Abort, EndsTheCallPromptlyWithoutAnotherDelta) {
  SinkProbe probe;
  RecordedSleeps sleeps;
  std::unique_ptr<OpenAiAdapter> adapter;
  RunningCall call;
  ScriptedServer server;
  server.push(GetParam().response);
  adapter = std::make_unique<OpenAiAdapter>(adapter_for(server.base_url(), sleeps));

  call.start(*adapter, probe);
  // Either wait up to 5 s for the first delta, or, when the server never answers, for its request
  // to arrive, so the abort lands mid-call.
  if (GetParam().first_delta) {
    ASSERT_EQ(probe.next(5s), "text:first");
  } else {
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
  }
  call.stop.request_stop();

  // Two seconds is the bound for "promptly". Without it, a call that ignores the stop would leave
  // the test waiting on the future.
  ASSERT_EQ(call.result.wait_for(2s), std::future_status::ready) << "the call did not end after the abort";
  EXPECT_FALSE(call.result.get().has_value());
  // probe.next has already taken "text:first", so anything left in the probe arrived after the
  // abort.
  EXPECT_TRUE(probe.take().empty()) << "a delta was sent after the abort";
}

// Puts a "first" event ahead of the response's own body.
ScriptedResponse first_then(ScriptedResponse response) {
  response.body.insert(response.body.begin(), Piece{"data: " + text_event("first") + "\n\n"});
  return response;
}

// After "first", sends a "more" event every 300 ms without end.
ScriptedResponse endless() {
  ScriptedResponse response;
  response.forever = Piece{"data: " + text_event("more") + "\n\n", 300ms};
  return first_then(response);
}

// After "first", keeps the connection open and sends nothing more.
ScriptedResponse hanging() {
  ScriptedResponse response;
  response.end = ScriptedResponse::End::Hang;
  return first_then(response);
}

INSTANTIATE_TEST_SUITE_P(Streams, Abort,
                         ::testing::Values(AbortCase{"StreamThatNeverEnds", endless(), true},
                                           AbortCase{"StreamThatFallsSilent", hanging(), true},
                                           AbortCase{"ServerThatNeverAnswers", silent(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sleep callback asks for a stop and then really sleeps on the call's token. The 503 that
// would otherwise be retried four times must end the call after one wait and one request.
TEST(OpenAiAdapterCall, AnAbortDuringTheBackOffEndsTheCall) {
  ScriptedServer server;
  server.push(plain(503, "busy"));
  std::stop_source stop;
  int waits = 0;
  OpenAiAdapter adapter = OpenAiAdapter(kKey, "m")
                              .with_base_url(server.base_url())
                              .with_sleep([&](std::chrono::milliseconds delay, std::stop_token token) {
                                ++waits;
                                stop.request_stop();
                                return host::sleep_for(delay, token);
                              });
  SinkProbe probe;
  const auto result = adapter.call(question(), probe.sink(), stop.get_token());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

// ----- timeouts -----

OpenAiAdapter adapter_with_stall(const std::string& base_url, RecordedSleeps& sleeps, std::chrono::milliseconds stall) {
  // A 30 s connect timeout with the given stall timeout, both on the real steady clock.
  return adapter_for(base_url, sleeps).with_timeouts(Timeouts{std::chrono::seconds(30), stall});
}

// Headers are sent with no body byte ever after.
ScriptedResponse headers_then_silence() {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "text/event-stream"}};
  response.end = ScriptedResponse::End::Hang;
  return response;
}

ScriptedResponse falls_silent_midway() {
  ScriptedResponse response = event_stream({text_event("partial")});
  response.end = ScriptedResponse::End::Hang;
  return response;
}

struct StallCase {
  const char* name;
  ScriptedResponse response;
  std::vector<std::string> error;  // empty: the call succeeds
  std::size_t requests;
  std::vector<std::string> deltas;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stalls : public ::testing::TestWithParam<StallCase> {};

// On the steady clock, as the product runs: silence before any body byte is retried like a
// failure to send, and silence in the middle of a stream ends the call (what was streamed stays
// streamed).
TEST_P(Stalls, EndTheAttemptAndNameTheTimeout) {
  const StallCase& c = GetParam();
  ScriptedServer server;
  server.push(c.response);
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_with_stall(server.base_url(), sleeps, 300ms);
  SinkProbe probe;

  const auto result = adapter.call(question(), probe.sink(), {});

  EXPECT_EQ(chain_of(result), c.error);
  EXPECT_EQ(server.requests().size(), c.requests);
  EXPECT_EQ(probe.take(), c.deltas);
}

// The 300 ms stall shown in seconds, as these tests set it.
const std::string kStalled = "stall timeout: nothing received from the endpoint for 0.3 s";

// Silence before the status or after the headers is retried on each of the four attempts, each
// under its own middle message. Silence mid-stream ends the call after one request, with
// "text:partial" already passed on.
INSTANTIATE_TEST_SUITE_P(Silences, Stalls,
                         ::testing::Values(StallCase{"NoResponseAtAll",
                                                     silent(),
                                                     {"giving up after 4 attempt(s)",
                                                      "failed to send request to OpenAI", kStalled},
                                                     4,
                                                     {}},
                                           StallCase{"HeadersThenNothing",
                                                     headers_then_silence(),
                                                     {"giving up after 4 attempt(s)",
                                                      "OpenAI accepted the request, then sent nothing", kStalled},
                                                     4,
                                                     {}},
                                           StallCase{"SilentInTheMiddleOfTheStream",
                                                     falls_silent_midway(),
                                                     {"error while streaming response", kStalled},
                                                     1,
                                                     {"text:partial"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream paced on a stall clock of the test's own. The clock stands still until the server moves
// it on, just before it sends a piece, and the server does that only once the client has passed
// the previous piece on to its sink. Between two pieces the stall timeout therefore sees exactly
// the scripted gap, however late a loaded machine runs either thread. The real time waited on is
// a bound for a client that has already failed (kBarrierLimit), never a gap.
class PacedStream {
 public:
  // What the adapter's stall timeout reads.
  StallClock clock() {
    // Starts at zero and moves only through step and overrun, on the server's thread. It is atomic
    // because the adapter reads it on the client thread.
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns_.load())); };
  }
  // The call's sink is the probe's, so the barrier in step can see each delta as the client passes
  // it on.
  host::ModelSink& sink() { return probe_.sink(); }

  // The text delta "1", "2", … after each gap, then the end of the stream; or, when `quiet` is
  // set, that much time on the clock with nothing sent.
  ScriptedResponse response(const std::vector<std::chrono::milliseconds>& gaps,
                            std::optional<std::chrono::milliseconds> quiet) {
    ScriptedResponse response;
    response.headers = {{"Content-Type", "text/event-stream"}};
    for (std::size_t piece = 0; piece < gaps.size(); ++piece) {
      // Piece k carries the text k+1, so the deltas read "text:1", "text:2" and so on.
      const std::string event = "data: " + text_event(std::to_string(piece + 1)) + "\n\n";
      // Before piece k is sent, its step waits for k deltas and then moves the clock by gaps[k].
      // For k = 0 nothing needs to have passed on, and the clock moves by the first gap.
      response.body.push_back(Piece{event, 0ms, step(piece, gaps[piece])});
    }
    if (quiet) {
      // Once every delta has passed on, the clock moves by `quiet` with nothing sent, so the
      // client sees exactly that much silence since its last byte.
      response.body.push_back(Piece{"", 0ms, step(gaps.size(), *quiet)});
      // Reached only after kBarrierLimit of real time, that is, only if the call is still running
      // long after its quiet gap.
      response.body.push_back(Piece{"", kBarrierLimit, [this] { overrun(); }});
      response.end = ScriptedResponse::End::Hang;
    } else {
      // Without a quiet gap, the stream ends normally after its last piece.
      response.body.push_back(Piece{"data: [DONE]\n\n"});
    }
    return response;
  }

  // Every delta the client passed on, in order.
  std::vector<std::string> passed_on() {
    // Deltas the barrier has already taken come first, then whatever is still in the probe, which
    // keeps the order in which they arrived.
    std::lock_guard lock(mutex_);
    std::vector<std::string> all = passed_on_;
    for (std::string& delta : probe_.take()) all.push_back(std::move(delta));
    return all;
  }

  // Whether the client let a quiet gap go by without a stall, so that the clock had to be moved
  // far on for the call to end at all.
  bool overran() const { return overran_.load(); }

 private:
  // Long enough for any machine; reached only when the client has already failed.
  static constexpr std::chrono::seconds kBarrierLimit{30};

  // Waits (on the server's thread) until the client has passed on `before` deltas, then moves
  // the clock on by `gap`.
  std::function<void()> step(std::size_t before, std::chrono::milliseconds gap) {
    // Holds the lock while waiting, so the steps of two pieces cannot interleave their reads from
    // the probe.
    return [this, before, gap] {
      std::lock_guard lock(mutex_);
      while (passed_on_.size() < before) {
        std::string delta = probe_.next(kBarrierLimit);
        // An empty string from next means no delta came within kBarrierLimit. The step then gives
        // up without moving the clock.
        if (delta.empty()) return;
        passed_on_.push_back(std::move(delta));
      }
      now_ns_ += std::chrono::nanoseconds(gap).count();
    };
  }

  // Runs only when the call is still going long after its quiet gap (the server stops waiting
  // for it as soon as the test ends): ends the call instead of letting the test hang.
  void overrun() {
    overran_ = true;
    // An hour is far beyond any stall time, so even a client that missed the quiet gap sees a
    // stall and ends.
    now_ns_ += std::chrono::nanoseconds(std::chrono::hours(1)).count();
  }

  SinkProbe probe_;
  // Nanoseconds since the clock's zero, written by the server's thread and read by the client's.
  std::atomic<std::chrono::nanoseconds::rep> now_ns_{0};
  std::atomic<bool> overran_ = false;
  // Guards passed_on_ and keeps the barrier's reads from the probe in order with passed_on().
  std::mutex mutex_;
  std::vector<std::string> passed_on_;
};

constexpr std::chrono::milliseconds kPacedStall = 300ms;

struct PacedCase {
  const char* name;
  std::vector<std::chrono::milliseconds> gaps;     // on the test's clock, before each piece
  std::optional<std::chrono::milliseconds> quiet;  // then silence this long instead of the end
  std::vector<std::string> error;                  // empty: the call succeeds
  int deltas;                                      // the pieces passed on before the end
};

void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.name; }

class PacedStalls : public ::testing::TestWithParam<PacedCase> {};

// The stall clock restarts with every byte: a stream that keeps sending, however slowly, is not a
// stall, and one quiet for the whole stall time is, to the millisecond.
TEST_P(PacedStalls, OnlyAGapOfTheWholeStallTimeIsAStall) {
  const PacedCase& c = GetParam();
  PacedStream stream;
  ScriptedServer server;
  server.push(stream.response(c.gaps, c.quiet));
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps)
                              .with_timeouts(Timeouts{.connect = 30s, .stall = kPacedStall, .clock = stream.clock()});

  const auto result = adapter.call(question(), stream.sink(), {});

  EXPECT_EQ(chain_of(result), c.error);
  // A stall in the middle of the stream is not retried, so exactly one request is made.
  EXPECT_EQ(server.requests().size(), 1u);
  std::vector<std::string> expected;
  for (int piece = 1; piece <= c.deltas; ++piece) expected.push_back("text:" + std::to_string(piece));
  EXPECT_EQ(stream.passed_on(), expected);
  // If the overrun ran, the client let 300 ms of quiet pass without ending the call.
  EXPECT_FALSE(stream.overran()) << "a gap of the whole stall time went by without a stall";
}

// Twenty gaps of 299 ms each, 5980 ms in all, and never a full 300 ms.
const std::vector<std::chrono::milliseconds> kJustUnderTheStall(20, kPacedStall - 1ms);

INSTANTIATE_TEST_SUITE_P(Gaps, PacedStalls,
                         ::testing::Values(
                             // Twenty times the stall time in all, never quiet for all of it.
                             PacedCase{"SlowButSteady", kJustUnderTheStall, std::nullopt, {}, 20},
                             PacedCase{"QuietForTheWholeStallTime",
                                       {10ms, kPacedStall - 1ms, 10ms},
                                       kPacedStall,
                                       {"error while streaming response", kStalled},
                                       3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first attempt gets no response at all and stalls after 300 ms of real time. It is retried
// after the 250 ms back-off, and the second response answers.
TEST(OpenAiAdapterCall, AStalledAttemptIsRetriedAndTheNextAnswers) {
  ScriptedServer server;
  server.push(silent());
  server.push(hello_stream());
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_with_stall(server.base_url(), sleeps, 300ms);
  SinkProbe probe;
  const auto result = adapter.call(question(), probe.sink(), {});
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  EXPECT_EQ(result->first.text, "Hello there");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(sleeps.delays(), std::vector<long>{250});
}

// A listening socket whose accept queue is full: the kernel drops further connection attempts,
// so a client's connect waits until its own timeout.
class FullListener {
 public:
  // Port zero in the zeroed address lets the kernel choose a free loopback port, which getsockname
  // then reads back.
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The backlog of 0 is what a single unaccepted connection fills.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 0) != 0) return;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // One connection, never accepted, fills a queue of length 0.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length);
  }
  // Closing the filler before the listener frees the queued connection first.
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  // The same /v1 path the scripted server's base URL has.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// Connecting fails after 200 ms. The 300 s stall cannot fire first, and each of the four attempts
// ends at the connect timeout.
TEST(OpenAiAdapterCall, AConnectionThatNeverCompletesFailsAtTheConnectTimeout) {
  FullListener listener;
  RecordedSleeps sleeps;
  OpenAiAdapter adapter =
      adapter_for(listener.base_url(), sleeps).with_timeouts(Timeouts{200ms, std::chrono::seconds(300)});
  SinkProbe probe;
  const auto result = adapter.call(question(), probe.sink(), {});
  EXPECT_EQ(chain_of(result),
            (std::vector<std::string>{"giving up after 4 attempt(s)", "failed to send request to OpenAI",
                                      "connect timeout: no connection to the endpoint within 0.2 s"}));
  EXPECT_EQ(sleeps.delays(), (std::vector<long>{250, 500, 1000}));
}

// ----- Retry-After -----

ScriptedResponse asks_to_wait(int status, std::string retry_after) {
  // A plain error response carrying a Retry-After header with the given text.
  ScriptedResponse response = plain(status, "slow down");
  response.headers.emplace_back("Retry-After", std::move(retry_after));
  return response;
}

// An HTTP date in GMT, at whole-second precision, lying the given time after now.
std::string http_date_in(std::chrono::seconds from_now) {
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

struct RetryAfterCase {
  const char* name;
  int status;
  // A function, so that a date is computed when the test runs and not when the cases are built.
  std::function<std::string()> retry_after;  // made when the test runs: a date must lie ahead
  std::vector<std::string> error;            // empty: the second attempt answers
  std::size_t requests;
  long min_delay;  // the wait before the second attempt, in ms
  long max_delay;
};

void PrintTo(const RetryAfterCase& c, std::ostream* os) { *os << c.name; }

class RetryAfter : public ::testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfter, IsHonouredUpToAMinute) {
  const RetryAfterCase& c = GetParam();
  ScriptedServer server;
  server.push(asks_to_wait(c.status, c.retry_after()));
  server.push(hello_stream());
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps);
  SinkProbe probe;

  const auto result = adapter.call(question(), probe.sink(), {});

  EXPECT_EQ(chain_of(result), c.error);
  EXPECT_EQ(server.requests().size(), c.requests);
  const auto delays = sleeps.delays();
  // A case that is not retried must not have waited at all.
  if (c.requests == 1) {
    EXPECT_TRUE(delays.empty());
  } else {
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_GE(delays[0], c.min_delay);
    EXPECT_LE(delays[0], c.max_delay);
  }
}

// Wraps a fixed header value in a callable of the same type as the date cases.
std::function<std::string()> value(std::string text) {
  return [text] { return text; };
}

// "2" waits 2000 ms. "0" and the unparsable "whenever" fall back to the 250 ms back-off. "60"
// waits a full minute, while "61" fails at once with both messages. A 400 is not retried even when
// it carries the header.
INSTANTIATE_TEST_SUITE_P(
    Headers, RetryAfter,
    ::testing::Values(
        RetryAfterCase{"TwoSeconds", 429, value("2"), {}, 2, 2000, 2000},
        RetryAfterCase{"ShorterThanTheBackOff", 503, value("0"), {}, 2, 250, 250},
        RetryAfterCase{"AMinuteExactly", 503, value("60"), {}, 2, 60'000, 60'000},
        // Whole seconds of a date that lies 3 s ahead: between 2 and 4 s, depending on the tick.
        RetryAfterCase{"AnHttpDate", 429, [] { return http_date_in(std::chrono::seconds(3)); }, {}, 2, 2000, 4000},
        RetryAfterCase{"NotAWait", 429, value("whenever"), {}, 2, 250, 250},
        RetryAfterCase{"LongerThanAMinute",
                       429,
                       value("61"),
                       {"OpenAI asked to wait 61 s before a retry (Retry-After), longer than the 60 s a call waits",
                        "OpenAI returned 429 Too Many Requests: slow down"},
                       1,
                       0,
                       0},
        RetryAfterCase{
            "OnAStatusThatIsNotRetried", 400, value("1"), {"OpenAI returned 400 Bad Request: slow down"}, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- success without an event stream -----

TEST(OpenAiAdapterCall, APlainCompletionIsTheAnswer) {
  // A 200 whose body is a whole JSON completion rather than events. Its content is still passed on
  // as one text delta.
  ScriptedServer server;
  server.push(plain(200, R"({"choices":[{"message":{"role":"assistant","content":"Plain"},"finish_reason":"stop"}],)"
                         R"("usage":{"prompt_tokens":4,"completion_tokens":2}})"));
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps);
  SinkProbe probe;
  const auto result = adapter.call(question(), probe.sink(), {});
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  EXPECT_EQ(result->first.text, "Plain");
  EXPECT_EQ(result->second.input_tokens, 4u);
  EXPECT_EQ(result->second.output_tokens, 2u);
  EXPECT_EQ(probe.take(), std::vector<std::string>{"text:Plain"});
}

TEST(OpenAiAdapterCall, ASuccessWithoutEventsIsNotAnEmptyAnswer) {
  // The page is 35 bytes of markup plus 250 dots, 285 bytes in all. The error keeps the first 200
  // bytes of it as its cause.
  const std::string page = "<!doctype html><title>Proxy</title>" + std::string(250, '.');
  ScriptedServer server;
  server.push(plain(200, page, "text/html"));
  // An empty 200 body fails the same way, with an empty cause.
  server.push(plain(200, ""));
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps);
  SinkProbe probe;

  const auto html = adapter.call(question(), probe.sink(), {});
  EXPECT_EQ(chain_of(html), (std::vector<std::string>{"endpoint did not return an event stream", page.substr(0, 200)}));
  const auto empty = adapter.call(question(), probe.sink(), {});
  EXPECT_EQ(chain_of(empty), (std::vector<std::string>{"endpoint did not return an event stream", ""}));
  // Both bodies fail although their status is 200, and neither leads to a second attempt.
  EXPECT_EQ(server.requests().size(), 2u) << "a success is never retried";
}

// ----- the API key -----

TEST(OpenAiAdapterCall, TheKeyNeverAppearsInAnError) {
  // The key appears in the body of an error status and in an HTML success. Each description must
  // replace it with "[redacted]".
  ScriptedServer server;
  server.push(plain(401, std::string("invalid key ") + kKey));
  server.push(plain(200, std::string("<p>key ") + kKey + "</p>", "text/html"));
  RecordedSleeps sleeps;
  OpenAiAdapter adapter = adapter_for(server.base_url(), sleeps);
  SinkProbe probe;
  // Each call takes the next pushed response, so the loop checks the 401 first and then the HTML.
  for (int call = 0; call < 2; ++call) {
    const auto result = adapter.call(question(), probe.sink(), {});
    ASSERT_FALSE(result.has_value());
    const std::string text = result.error().describe();
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  }
}

// A key holding CR LF would add a header line of its own. The call fails before anything reaches
// the server, and even the key's prefix stays out of the error.
TEST(OpenAiAdapterCall, AKeyThatWouldBreakTheHeadersIsNotSent) {
  ScriptedServer server;
  server.push(hello_stream());
  const std::string key = "sk-abc\r\nX-Injected: yes";
  OpenAiAdapter adapter = OpenAiAdapter(key, "m").with_base_url(server.base_url());
  SinkProbe probe;
  const auto result = adapter.call(question(), probe.sink(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().describe().find("sk-abc"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zorv::providers
