// Reading a finished run's log into its answer, related documents and metadata.
#include <gtest/gtest.h>

#include "app/answer.hpp"
#include "log_builder.hpp"

namespace zorv::docs {
namespace {

using namespace zorv::core;
using namespace zorv::docs::detail;

// Operations the builder numbers start at 100, apart from the model calls' own numbers.
core::testing::LogBuilder log_builder() { return core::testing::LogBuilder(100); }

// A successful docs_read result: a path with its content and no "error" member, which is the shape
// read_document_sets counts as a read document.
Json read_result(const std::string& path) { return Json{{"path", path}, {"content", "text"}}; }

DocsConfig config() {
  DocsConfig config;
  config.model = "m";
  config.base_url = "http://x/v1";
  return config;
}

TEST(AnswerPayload, ParsesFencedOrPlainJsonAndFallsBackToText) {
  struct Case {
    const char* name;
    std::string text;
    std::string answer;
    std::vector<std::string> related;
  };
  // The answer is padded with spaces and the related list holds a number. Each case that parses
  // this object expects "Use X." trimmed and only the two strings, with the 3 dropped.
  const std::string object = R"({"answer": "  Use X.  ", "related_documents": ["a.md", 3, "b.md"]})";
  // Fences labelled json, JSON or not at all are unwrapped, even with a CRLF after the label or
  // the closing fence right after the object; a jsonc label is not. Text that is not a whole JSON
  // object becomes the answer, trimmed. An object without "answer" keeps its full text as the
  // answer but still yields its related list. A non-array related member yields none.
  const std::vector<Case> cases{
      {"plain object", "  " + object + "\n", "Use X.", {"a.md", "b.md"}},
      {"json fence", "```json\n" + object + "\n```", "Use X.", {"a.md", "b.md"}},
      {"JSON fence", "```JSON\r\n" + object + "```", "Use X.", {"a.md", "b.md"}},
      {"unlabelled fence", "```\n" + object + "\n```", "Use X.", {"a.md", "b.md"}},
      {"jsonc fence stays text", "```jsonc\n" + object + "\n```", "```jsonc\n" + object + "\n```", {}},
      {"prose", " Just prose. ", "Just prose.", {}},
      {"object without answer", R"({"related_documents": ["a.md"]})", R"({"related_documents": ["a.md"]})", {"a.md"}},
      {"bare string keeps its quotes", R"("quoted")", R"("quoted")", {}},
      {"trailing text is not JSON", object + " and more", object + " and more", {}},
      {"related not an array", R"({"answer": "a", "related_documents": "a.md"})", "a", {}},
  };
  // Each expectation carries the case name, so a failure says which input broke.
  for (const auto& c : cases) {
    const AnswerPayload payload = AnswerPayload::from_model_text(c.text);
    EXPECT_EQ(payload.answer, c.answer) << c.name;
    EXPECT_EQ(payload.related_documents, c.related) << c.name;
  }
}

// The set of documents the run read; a related path survives only if it matches one of these after
// cleaning.
TEST(RelatedDocuments, OnlyDocumentsTheRunReadSurvive) {
  const std::set<std::string> read{"guide/a.md", "guide/b.md"};
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::vector<std::string> expected;
  };
  // In the first case, surrounding spaces, a leading "./" and a repeat of the same path collapse
  // to one "guide/a.md". The index, the "../" path, the unread file and the rooted "/guide/b.md"
  // are all dropped, although "guide/b.md" itself was read. When nothing survives, every read
  // document is returned in set order.
  const std::vector<Case> cases{
      {"narrowed and cleaned",
       {" ./guide/a.md ", "guide/a.md", "AI_INDEX.md", "../etc/passwd", "never-read.md", "/guide/b.md"},
       {"guide/a.md"}},
      {"repeated dot slashes", {"././guide/b.md"}, {"guide/b.md"}},
      {"nothing usable falls back to everything read", {"AI_INDEX.md", "unread.md"}, {"guide/a.md", "guide/b.md"}},
      {"nothing listed", {}, {"guide/a.md", "guide/b.md"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_related_documents(c.listed, read), c.expected) << c.name;
  // With nothing read there is nothing to fall back on, so the result is empty.
  EXPECT_TRUE(sanitize_related_documents({"a.md"}, {}).empty());
}

TEST(ReadSets, CountsSuccessfulReadsAndOutlinesByKind) {
  // Ordinary reads, range reads, each document of a read_many and each document of an outline
  // count as read. The errors of a read_many, search matches and error results do not. The two
  // index paths go to the separate index set.
  const Log log =
      log_builder()
          .result("docs_read", read_result("AI_INDEX.md"))
          .result("docs_read", read_result("a.md"))
          .result("docs_read_range", Json{{"path", "b.md"}, {"is_index", false}})
          .result("docs_read_many", Json{{"documents", {read_result("c.md"), read_result("a.md")}},
                                         {"errors", {{{"error", "x"}, {"path", "gone.md"}}}}})
          .result("docs_outline",
                  Json{{"documents", {Json{{"path", "d.md"}}, Json{{"path", "e.md"}}, Json{{"path", "f.md"}}}}})
          .result("docs_search", Json{{"matches", {{{"path", "z.md"}}}}})
          .result("docs_read", Json{{"error", "docs_read path does not exist: q.md"}})
          .result("docs_read", Json{{"path", "sub/AI_INDEX.md"}, {"is_index", "yes"}})
          .log();
  const ReadSets read = read_document_sets(log);
  // "a.md" is read twice but appears once, since both sides are sets.
  EXPECT_EQ(read.documents, (std::set<std::string>{"a.md", "b.md", "c.md", "d.md", "e.md", "f.md"}));
  EXPECT_EQ(read.indexes, (std::set<std::string>{"AI_INDEX.md", "sub/AI_INDEX.md"}));
}

TEST(UsageTotals, ModelCallsNeedUsageToolCallsNeedNoModel) {
  // The third model call fails without usage, and the four ended operations have mixed outcomes.
  const Log log = log_builder()
                      .model_end(outcome::Ok{}, Usage{1000, 100, Json()}, 0)
                      .model_end(outcome::Ok{}, Usage{500, 200, Json()}, 1)
                      .model_end(outcome::Error{Json{{"message", "timeout"}}}, std::nullopt, 2)
                      .ended(outcome::Ok{})
                      .ended(outcome::Error{Json{{"error", "x"}}})
                      .ended(outcome::Cancelled{Json()})
                      .ended(outcome::Ok{})
                      .log();
  // Expected 1000+500 = 1500 tokens in and 100+200 = 300 out. Only the two model calls with usage
  // count, while all four ended operations count whatever their outcome.
  EXPECT_EQ(usage_totals(log), (UsageTotals{1500, 300, 2, 4}));
}

TEST(Cost, MicroDollarsRoundHalfAwayAndSaturate) {
  // Prices are US dollars per million tokens, so tokens times price gives micro-dollars: 1500×1.0
  // + 300×1.5 = 1950.
  EXPECT_EQ(estimate_cost_micro_usd(1500, 300, 1.0, 1.5), 1950u);
  EXPECT_EQ(estimate_cost_micro_usd(1500, 300, 0.0, 0.0), 0u);
  // One token at 0.5 is half a micro-dollar and rounds up to 1; at 0.49 it rounds down to 0.
  EXPECT_EQ(estimate_cost_micro_usd(1, 0, 0.5, 0.0), 1u);
  EXPECT_EQ(estimate_cost_micro_usd(1, 0, 0.49, 0.0), 0u);
  // Products far beyond 64 bits clamp to the largest value instead of wrapping.
  EXPECT_EQ(estimate_cost_micro_usd(UINT64_MAX, UINT64_MAX, 1e6, 1e6), UINT64_MAX);
  // A negative price yields 0 rather than a negative cost.
  EXPECT_EQ(estimate_cost_micro_usd(10, 0, -1.0, 0.0), 0u);
}

TEST(MissingAnswer, NamesTheNewestFailureOrCountsWhatIsThere) {
  // The only failure is the model call numbered 3. The later tool call and Ok ending are not
  // failures, so the message names op:3.
  const Log failed = log_builder()
                         .model_end(outcome::Error{Json{{"message", "timeout"}}}, std::nullopt, 3)
                         .output("", {ToolCall{"c", "docs_list", Json::object()}})
                         .ended(outcome::Ok{})
                         .log();
  // The fixed prefix and the cause are joined by "; ", and the cause text is the call's "message"
  // member.
  EXPECT_EQ(missing_final_answer_error(failed).message(),
            "model did not produce a final answer; model operation op:3 failed: timeout");

  // The first operation the builder numbers is 100, and the partial output is quoted as JSON.
  const Log cancelled = log_builder().ended(outcome::Cancelled{Json("half")}).log();
  EXPECT_EQ(missing_final_answer_error(cancelled).message(),
            "model did not produce a final answer; tool operation op:100 was cancelled with partial output: \"half\"");

  // Without any failure, the message falls back to counting model outputs and tool results.
  const Log quiet =
      log_builder().output("", {ToolCall{"c", "docs_list", Json::object()}}).result("docs_list", Json::object()).log();
  EXPECT_EQ(missing_final_answer_error(quiet).message(),
            "model did not produce a final answer; log contains 1 model output(s) and 1 tool result(s)");
}

// A "message" member wins over "error"; a non-string error and a bare value are written as compact
// JSON, so a plain string keeps its quotes.
TEST(ValueMessage, PrefersMessageThenErrorThenJson) {
  EXPECT_EQ(value_message(Json{{"message", "m"}, {"error", "e"}}), "m");
  EXPECT_EQ(value_message(Json{{"error", "e"}}), "e");
  EXPECT_EQ(value_message(Json{{"error", {{"code", 1}}}}), R"({"code":1})");
  EXPECT_EQ(value_message(Json("plain")), R"("plain")");
}

TEST(BuildAnswer, UsesTheNewestOutputWithoutToolCalls) {
  // The newest output carries a tool call, so the answer comes from the output before it. Only
  // "guide/a.md" of its related list was read, so only it survives.
  const Log log = log_builder()
                      .result("docs_read", read_result("guide/a.md"))
                      .result("docs_read", read_result("guide/b.md"))
                      .output(R"({"answer": " Use X. ", "related_documents": ["./guide/a.md", "never-read.md"]})")
                      .model_end(outcome::Ok{}, Usage{1500, 300, Json()}, 0)
                      .output("", {ToolCall{"c", "docs_list", Json::object()}})
                      .log();
  // 1,999,900 µs is 1999.9 ms and is expected as 1999, so the milliseconds are truncated, not
  // rounded.
  auto answer = build_answer(log, config(), std::chrono::microseconds(1'999'900));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->answer, "Use X.");
  EXPECT_EQ(answer->related_documents, std::vector<std::string>{"guide/a.md"});
  EXPECT_EQ(answer->metadata.elapsed_ms, 1999u);
  // 1500 in at 1.0 plus 300 out at 1.5 gives 1950 micro-dollars.
  EXPECT_EQ(answer->metadata.estimated_cost_micro_usd, 1950u);
  EXPECT_EQ(answer->metadata.read_documents, 2u);
  // The key order is fixed. The log has no ended operations, so tool_calls is 0 though two reads
  // were logged.
  EXPECT_EQ(compact(write_json(*answer)),
            R"({"answer":"Use X.","related_documents":["guide/a.md"],"metadata":{"model":"m","endpoint":"http://x/v1",)"
            R"("elapsed_ms":1999,"tokens_in":1500,"tokens_out":300,"estimated_cost_micro_usd":1950,)"
            R"("input_usd_per_m_tokens":1.0,"output_usd_per_m_tokens":1.5,"model_calls":1,"tool_calls":0,)"
            R"("read_documents":2,"read_indexes":0}})");
  // The result object is the same whether a cap ended the run or not: the cap is told beside it.
  const std::string uncapped = compact(write_json(*answer));
  // Setting either cap name in the metadata must leave the written answer byte for byte the same.
  for (const std::string_view cap : {kCapMaxModelCalls, kCapMaxCostUsd}) {
    answer->metadata.cap_reached = std::string(cap);
    EXPECT_EQ(compact(write_json(*answer)), uncapped) << cap;
  }

  const Log no_answer = log_builder().output("", {ToolCall{"c", "docs_list", Json::object()}}).log();
  // No output without tool calls means no answer at all, not an empty one.
  EXPECT_FALSE(build_answer(no_answer, config(), {}).has_value());
}

}  // namespace
}  // namespace zorv::docs
