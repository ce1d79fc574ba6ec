// A run's display callbacks as a stream of JSON events.
#include "app/event_frontend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zorv::docs {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// The script mixes a reasoning piece and a whole-output call among the streamed text pieces, and
// the expected list has neither, so only ModelText pieces become "text" events.
TEST(EventFrontend, EachCallbackIsOneEventInOrder) {
  Events events;
  // Each emitted event reaches this callback as a kind and a payload; compact turns the payload
  // into one-line JSON text so whole events compare as plain string pairs.
  EventFrontend frontend([&](std::string_view kind, const OrderedJson& payload) {
    events.emplace_back(std::string(kind), compact(payload));
  });
  // The payload numbers model calls by their order among model starts, not by OpId: OpId 1 gives
  // "call":1 and OpId 3 gives "call":2.
  frontend.on_model_start(core::OpId{1}, core::ModelSelector::named("docs"));
  frontend.on_output_piece(core::output::ModelText{core::OpId{1}, "Let me "});
  frontend.on_output_piece(core::output::ModelReasoning{core::OpId{1}, "hidden"});
  frontend.on_output_piece(core::output::ModelText{core::OpId{1}, "look."});
  frontend.on_output(core::output::ModelText{core::OpId{1}, "Let me look."});
  // Usage{120, 8, ...} appears as tokens_in 120 and tokens_out 8; the third Usage member does not
  // show up in the payload.
  frontend.on_model_end(core::OpId{1}, core::Usage{120, 8, Json()});
  frontend.on_tool_start(core::OpId{2}, "docs_search", Json{{"query", "port"}});
  // The last argument is the error flag, so false comes out as "ok":true, and the result object is
  // shortened to a summary: {"matches":[1,2]} becomes "matches: 2 items".
  frontend.on_tool_end(core::OpId{2}, "docs_search", Json{{"matches", Json::array({1, 2})}}, false);
  frontend.on_notice("retrying");
  frontend.on_model_start(core::OpId{3}, core::ModelSelector::named("small"));
  EXPECT_EQ(events, (Events{
                        {"model_start", R"({"call":1})"},
                        {"text", R"({"delta":"Let me "})"},
                        {"text", R"({"delta":"look."})"},
                        {"model_end", R"({"tokens_in":120,"tokens_out":8})"},
                        {"tool_call", R"({"name":"docs_search","arguments":{"query":"port"}})"},
                        {"tool_result", R"({"name":"docs_search","ok":true,"summary":"matches: 2 items"})"},
                        {"notice", R"({"message":"retrying"})"},
                        {"model_start", R"({"call":2})"},
                    }));
}

// One row per tool result: the label names the generated test, and summary is the exact line
// tool_result_summary must return for result and is_error.
struct SummaryCase {
  const char* label;
  Json result;
  bool is_error;
  std::string summary;
};

class ToolResultSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(ToolResultSummary, IsOneShortLine) {
  EXPECT_EQ(tool_result_summary(GetParam().result, GetParam().is_error), GetParam().summary);
}

// The cases show the rules. An error result gives its message. Object members are listed by key in
// alphabetical order, with strings as byte counts ("a\nb" is 3 bytes), booleans and short strings
// as values, and arrays as item counts with a singular "1 item". A non-object is dumped as JSON
// text. An error of 300 characters is cut to 200 plus "…".
INSTANTIATE_TEST_SUITE_P(
    Results, ToolResultSummary,
    ::testing::Values(
        SummaryCase{"error", Json{{"error", "path escapes the docs root"}}, true, "path escapes the docs root"},
        SummaryCase{"document", Json{{"path", "a.md"}, {"is_index", false}, {"content", std::string(100, 'x')}}, false,
                    "content: 100 bytes, is_index: false, path: a.md"},
        SummaryCase{"one_item", Json{{"documents", Json::array({1})}}, false, "documents: 1 item"},
        SummaryCase{"multi_line", Json{{"content", "a\nb"}}, false, "content: 3 bytes"},
        SummaryCase{"not_an_object", Json("plain"), false, "\"plain\""},
        SummaryCase{"long_error", Json{{"error", std::string(300, 'e')}}, true, std::string(200, 'e') + "…"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zorv::docs
