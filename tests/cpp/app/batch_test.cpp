// Batch input lines, the checks of an answer, the output line of a question and the summary.
#include "app/batch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zorv::docs {
namespace {

using std::chrono::milliseconds;

// parse_batch_line yields an expected holding an optional, empty for a blank line. This helper
// turns a refusal or a blank line into a default question after recording a failure for the
// refusal.
BatchQuestion parsed(std::string_view text, std::size_t line = 1) {
  auto result = parse_batch_line(text, line);
  EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().describe());
  if (!result || !*result) return {};
  return **result;
}

// Blank and usable lines both give "(parsed)"; only a refusal gives its description.
std::string error_of(std::string_view text) {
  auto result = parse_batch_line(text, 1);
  return result ? std::string("(parsed)") : result.error().describe();
}

// The default cost of 115 matches the default prices: 100 in at 1.0 plus 10 out at 1.5.
DocsAnswer answer_of(std::string text, std::vector<std::string> related, std::uint64_t tokens_in = 100,
                     std::uint64_t tokens_out = 10, std::uint64_t cost = 115) {
  DocsAnswer answer;
  answer.answer = std::move(text);
  answer.related_documents = std::move(related);
  answer.metadata.model = "m";
  answer.metadata.tokens_in = tokens_in;
  answer.metadata.tokens_out = tokens_out;
  answer.metadata.estimated_cost_micro_usd = cost;
  return answer;
}

TEST(ParseBatchLine, PlainTextIsTheQuestionTrimmed) {
  // Surrounding spaces and the trailing carriage return are trimmed, and the given line number is
  // kept.
  EXPECT_EQ(parsed("  How do I install Quill?  \r", 7),
            (BatchQuestion{7, "How do I install Quill?", std::nullopt, std::nullopt}));
  // Quotes and brackets that do not start a JSON object are part of the question.
  EXPECT_EQ(parsed("\"quoted\" [x]").question, "\"quoted\" [x]");
}

TEST(ParseBatchLine, BlankLinesAreNothing) {
  // Empty, whitespace-only and carriage-return-only lines all parse successfully to no question.
  for (std::string_view text : {"", "   ", "\t\r", "\r"}) {
    auto result = parse_batch_line(text, 3);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value()) << text;
  }
}

TEST(ParseBatchLine, JsonObjectsCarryTheirChecks) {
  EXPECT_EQ(parsed(R"({"question": "Port?", "expect": ["\\b7420\\b"], "source": ["config.md"]})", 2),
            (BatchQuestion{2, "Port?", std::vector<std::string>{"\\b7420\\b"}, std::vector<std::string>{"config.md"}}));
  // Leading spaces before the brace still make the line a JSON object. Absent checks stay unset.
  EXPECT_EQ(parsed(R"(  {"question": "Port?"})"), (BatchQuestion{1, "Port?", std::nullopt, std::nullopt}));
  // An empty expect list stays an empty list, distinct from an absent one.
  EXPECT_EQ(parsed(R"({"question": "Port?", "expect": []})").expect, std::vector<std::string>{});
}

TEST(ParseBatchLine, UnusableLinesSayWhy) {
  // The text is 20 bytes long, so the parse error is reported at byte 21, one past its end.
  EXPECT_EQ(error_of(R"({"question": "Port?")"), "not valid JSON (at byte 21)");
  EXPECT_EQ(error_of(R"({"expect": ["x"]})"), "no \"question\"");
  EXPECT_EQ(error_of(R"({"question": "   "})"), "\"question\" must be a non-blank string");
  EXPECT_EQ(error_of(R"({"question": 5})"), "\"question\" must be a non-blank string");
  EXPECT_EQ(error_of(R"({"question": "q", "expect": "7420"})"), "\"expect\" must be a list of strings");
  EXPECT_EQ(error_of(R"({"question": "q", "source": [1]})"), "\"source\" must be a list of strings");
  // A misspelt member is refused with the allowed members named, not ignored.
  EXPECT_EQ(error_of(R"({"question": "q", "expcet": ["x"]})"),
            "unknown member \"expcet\" (a question line has question, expect and source)");
  // Expression items are numbered from 1, and the bad expression is quoted.
  EXPECT_TRUE(error_of(R"({"question": "q", "expect": ["ok", "(unclosed"]})")
                  .starts_with("\"expect\" item 2 is not a valid regular expression ((unclosed)"));
  // A back-reference is refused as an invalid expression.
  EXPECT_TRUE(error_of(R"({"question": "q", "expect": ["(a)\\1"]})")
                  .starts_with("\"expect\" item 1 is not a valid regular expression ((a)\\1)"));
  // The line ends in the first byte of a two-byte sequence.
  EXPECT_EQ(error_of("caf\xC3"), "not valid UTF-8");
}

TEST(CheckAnswer, RightWhenEveryExpressionMatchesIgnoringCase) {
  const BatchQuestion question = parsed(R"({"question": "q", "expect": ["\\b7420\\b", "PORT"]})");
  // "\b7420\b" fails on 74200 because no word boundary follows the 0, while "PORT" matches "port"
  // since case is ignored.
  const DocsAnswer right = answer_of("The server listens on port 7420.", {});
  const DocsAnswer half = answer_of("The server listens on port 74200.", {});
  // The question has no sources, so cited stays unset; a missing answer counts as wrong, not
  // unchecked.
  EXPECT_EQ(check_answer(question, &right), (AnswerChecks{true, std::nullopt}));
  EXPECT_EQ(check_answer(question, &half), (AnswerChecks{false, std::nullopt}));
  EXPECT_EQ(check_answer(question, nullptr), (AnswerChecks{false, std::nullopt}));
}

// A loop over a long answer must not take a stack frame per character (it once ended the process).
TEST(CheckAnswer, ALongAnswerIsCheckedWithoutExhaustingTheStack) {
  // Both expressions make a backtracking engine walk the whole million-character run of 'a'.
  const BatchQuestion question = parsed(R"({"question": "q", "expect": [".*7420", "^(a|b)*\\s"]})");
  const DocsAnswer answer = answer_of(std::string(1'000'000, 'a') + " port 7420.", {});
  EXPECT_EQ(check_answer(question, &answer), (AnswerChecks{true, std::nullopt}));
}

TEST(CheckAnswer, CitedWhenEverySourceIsARelatedDocument) {
  const BatchQuestion question = parsed(R"({"question": "q", "source": ["a.md", "b/c.md"]})");
  // Every source must be among the related documents; extra related documents do not matter.
  const DocsAnswer both = answer_of("x", {"a.md", "b/c.md", "d.md"});
  const DocsAnswer one = answer_of("x", {"a.md"});
  EXPECT_EQ(check_answer(question, &both), (AnswerChecks{std::nullopt, true}));
  EXPECT_EQ(check_answer(question, &one), (AnswerChecks{std::nullopt, false}));
  // No sources to cite (the docs do not hold the answer): cited by definition.
  const BatchQuestion none = parsed(R"({"question": "q", "source": []})");
  EXPECT_EQ(check_answer(none, &one), (AnswerChecks{std::nullopt, true}));
  // A plain-text question has no checks, so both results stay unset.
  EXPECT_EQ(check_answer(parsed("plain"), &one), (AnswerChecks{}));
}

TEST(IsNotFoundAnswer, TheSentenceAnywhereInAnyCase) {
  EXPECT_TRUE(is_not_found_answer("It is not possible to find an answer in the docs."));
  // The sentence matches inside other text, in another case and without its final period.
  EXPECT_TRUE(is_not_found_answer("Sorry. it is not possible to find an answer in the docs"));
  EXPECT_FALSE(is_not_found_answer("Port 7420."));
}

TEST(BatchResultLine, AnAnswerAndItsChecks) {
  const BatchQuestion question = parsed(R"({"question": "Port?", "expect": ["7420"], "source": ["c.md"]})", 4);
  const Result<DocsAnswer> outcome = answer_of("Port 7420.", {"c.md"});
  const OrderedJson line = batch_result_line(question, outcome, milliseconds(1234));
  // "right" and "cited" follow the fixed members only because this question has checks; "result"
  // is the answer as write_json writes it.
  EXPECT_EQ(compact(line), R"({"line":4,"question":"Port?","result":)" + compact(write_json(*outcome)) +
                               R"(,"cap_reached":null,"error":null,"elapsed_ms":1234,"right":true,"cited":true})");
}

// Where a cap ended the run is said beside the result, whatever the result itself holds.
TEST(BatchResultLine, TheCapThatEndedTheRunStandsBesideTheResult) {
  struct Case {
    std::optional<std::string> cap;
    bool failed;
    const char* written;
  };
  const Case cases[] = {
      {std::nullopt, false, "null"},
      {std::string(kCapMaxModelCalls), false, R"("max_model_calls")"},
      {std::string(kCapMaxCostUsd), false, R"("max_cost_usd")"},
      {std::nullopt, true, "null"},
  };
  // For each case, the keys are collected in their written order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Result<DocsAnswer> outcome = answer_of("Port 7420.", {"c.md"});
    outcome->metadata.cap_reached = c.cap;
    if (c.failed) outcome = std::unexpected(Error("boom"));
    const OrderedJson line = batch_result_line(parsed("Port?", 1), outcome, milliseconds(1));
    std::vector<std::string> keys;
    for (const auto& [key, value] : line.items()) keys.push_back(key);
    // A question without checks gets no right or cited members.
    EXPECT_EQ(keys, (std::vector<std::string>{"line", "question", "result", "cap_reached", "error", "elapsed_ms"}));
    // cap_reached comes from the answer's metadata and is null when the run failed.
    EXPECT_EQ(compact(line["cap_reached"]), c.written);
  }
}

TEST(BatchResultLine, AFailedRunCarriesItsErrorAndFailsItsChecks) {
  const BatchQuestion plain = parsed("Port?", 2);
  const Result<DocsAnswer> failed = std::unexpected(Error("timeout").context("giving up after 4 attempt(s)"));
  // The error is the chain's context and then its cause, joined by ": ".
  EXPECT_EQ(
      compact(batch_result_line(plain, failed, milliseconds(5))),
      R"({"line":2,"question":"Port?","result":null,"cap_reached":null,"error":"giving up after 4 attempt(s): timeout","elapsed_ms":5})");
  const BatchQuestion checked = parsed(R"({"question": "Port?", "expect": ["7420"]})", 3);
  // A failed run still gets "right": false when the question has expectations.
  EXPECT_EQ(batch_result_line(checked, failed, milliseconds(5))["right"], false);
}

TEST(BatchTally, AddsUpLinesInAnyOrder) {
  const BatchQuestion checked = parsed(R"({"question": "q", "expect": ["7420"], "source": ["c.md"]})");
  BatchTally tally;
  // Each call adds one output line with the given line number, outcome and time.
  auto add = [&](std::size_t line, Result<DocsAnswer> outcome, long ms) {
    BatchQuestion question = checked;
    question.line = line;
    tally.add(batch_result_line(question, outcome, milliseconds(ms)));
  };
  // Lines are added in the order 3, 1, 2, 4 to show the tally does not depend on order.
  add(3, answer_of("Port 7420.", {"c.md"}, 1000, 100, 1150), 300);
  add(1, answer_of("It is not possible to find an answer in the docs.", {}, 500, 50, 575), 100);
  add(2, std::unexpected(Error("boom")), 900);
  add(4, answer_of("Port 7420.", {"other.md"}, 1500, 150, 1725), 900);

  // From the expected JSON, the arguments are 6 questions, 1 skipped input line, 4 jobs, 2.5 s
  // elapsed and interrupted.
  const BatchSummary summary = tally.summary(6, 1, 4, milliseconds(2500), true);
  EXPECT_EQ(summary.questions, 6u);
  EXPECT_EQ(summary.skipped_lines, 1u);
  EXPECT_EQ(summary.answered, 3u);
  EXPECT_EQ(summary.failed, 1u);
  EXPECT_EQ(summary.unfinished, 2u);
  EXPECT_EQ(summary.not_found, 1u);
  EXPECT_EQ(summary.checked_right, 4u);
  EXPECT_EQ(summary.right, 2u);
  EXPECT_EQ(summary.checked_cited, 4u);
  EXPECT_EQ(summary.cited, 1u);
  // The sums cover answered questions: 1000+500+1500 in, 100+50+150 out and 1150+575+1725
  // micro-dollars.
  EXPECT_EQ(summary.tokens_in, 3000u);
  EXPECT_EQ(summary.tokens_out, 300u);
  EXPECT_EQ(summary.estimated_cost_micro_usd, 3450u);
  // With an even count, the median averages the two middle times: (300 + 900) / 2 = 600. The
  // failed line's time counts.
  EXPECT_EQ(summary.median_ms, 600u);  // 100, 300, 900, 900
  EXPECT_EQ(summary.slowest_ms, 900u);
  EXPECT_EQ(summary.slowest_line, 2u);  // the first of the two slowest in the input
  EXPECT_TRUE(summary.interrupted);

  // The per-question figures divide the sums by the 3 answered questions, giving 3000/3 = 1000.
  EXPECT_EQ(compact(write_json(summary)),
            R"({"questions":6,"skipped_lines":1,"answered":3,"failed":1,"unfinished":2,"not_found":1,)"
            R"("checked_right":4,"right":2,"checked_cited":4,"cited":1,"tokens_in":3000,"tokens_out":300,)"
            R"("estimated_cost_micro_usd":3450,"per_question":{"tokens_in":1000.0,"tokens_out":100.0,)"
            R"("estimated_cost_micro_usd":1150.0},"median_ms":600,"slowest_ms":900,"slowest_line":2,)"
            R"("elapsed_ms":2500,"jobs":4,"interrupted":true})");
  // Costs print as dollars with six decimals, and times as seconds with one decimal.
  EXPECT_EQ(summary_text(summary),
            "6 questions: 3 answered, 1 failed, 2 unfinished; 1 not-found answer; 1 input line skipped (interrupted)\n"
            "  right 2 of 4 checked, cited 1 of 4 checked\n"
            "  tokens 3000 in / 300 out; per answered question 1000 in / 100 out\n"
            "  cost $0.003450; per answered question $0.001150\n"
            "  time per question: median 0.6 s, slowest 0.9 s (line 2); 2.5 s in all with 4 jobs\n");
}

TEST(BatchTally, AnEmptyTally) {
  // With nothing added, every question is unfinished and there is no slowest line.
  const BatchSummary summary = BatchTally{}.summary(3, 0, 1, milliseconds(10), true);
  EXPECT_EQ(summary.unfinished, 3u);
  EXPECT_FALSE(summary.slowest_line.has_value());
  // Per-question figures are 0.0 rather than a division by zero answered questions.
  EXPECT_EQ(write_json(summary)["per_question"]["tokens_in"], 0.0);
  // Here the checks line and the median are left out, "answers" takes the plural for 0 and "job"
  // the singular for 1.
  EXPECT_EQ(summary_text(summary),
            "3 questions: 0 answered, 0 failed, 3 unfinished; 0 not-found answers (interrupted)\n"
            "  tokens 0 in / 0 out; per answered question 0 in / 0 out\n"
            "  cost $0.000000; per answered question $0.000000\n"
            "  time: 0.0 s in all with 1 job\n");
}

}  // namespace
}  // namespace zorv::docs
