#pragma once
// Many questions at once: the lines a batch reads, the line it writes for each question, the checks
// of an answer against what the question expects, and the summary of a whole batch.
//
// These are pure functions of their inputs, apart from the program that runs them (`zorv-docs
// --batch`), so that another way of spreading the questions (threads, processes, machines) writes
// the same lines and the same summary.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/answer.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace zorv::docs {

// One question of a batch as its input line gave it.
struct BatchQuestion {
  std::size_t line = 0;  // 1-based line number in the input
  std::string question;
  // Regular expressions (ECMAScript syntax, case-insensitive) that a right answer all matches
  // somewhere in its text; absent when the line asks for no check.
  std::optional<std::vector<std::string>> expect;
  // Documents (root-relative paths) that a right answer all cites among its related documents.
  std::optional<std::vector<std::string>> source;
  bool operator==(const BatchQuestion&) const = default;
};

// Reads one input line (without its line feed; a final carriage return is ignored). A line whose
// first non-blank character is "{" is a JSON object with "question" (a non-blank string) and
// optionally "expect" and "source" (lists of strings, the expressions valid), and no other member;
// any other line is a question in plain text, blanks trimmed at both ends. Nothing for a blank
// line; an error that says what is wrong for a line that cannot be used.
Result<std::optional<BatchQuestion>> parse_batch_line(std::string_view text, std::size_t line);

// Whether the answer is the run's not-found sentence ("It is not possible to find an answer in the
// docs"), ignoring case and what surrounds it.
bool is_not_found_answer(std::string_view answer);

// The checks a question asked for: `right` when it gave `expect`, `cited` when it gave `source`.
// A question without an answer is neither right nor cited.
struct AnswerChecks {
  std::optional<bool> right;
  std::optional<bool> cited;
  bool operator==(const AnswerChecks&) const = default;
};

AnswerChecks check_answer(const BatchQuestion& question, const DocsAnswer* answer);

// The output line of one finished question, members in this order: "line", "question", "result"
// (the object `answer()` returns, or null when the run failed), "cap_reached" (the setting of the
// cap that ended the run, as the result's metadata does not say it; null for a run that ended on
// its own or failed), "error" (null, or the run's error with its causes), "elapsed_ms" (the
// question's whole time, failed or not), then "right" and "cited" where the question asked for
// them.
OrderedJson batch_result_line(const BatchQuestion& question, const Result<DocsAnswer>& outcome,
                              std::chrono::milliseconds elapsed);

// What the batch as a whole came to.
struct BatchSummary {
  std::size_t questions = 0;      // usable questions in the input
  std::size_t skipped_lines = 0;  // input lines that could not be used
  std::size_t answered = 0;
  std::size_t failed = 0;
  std::size_t unfinished = 0;  // not run, or stopped, because the batch was interrupted
  std::size_t not_found = 0;   // answered with the not-found sentence
  std::size_t checked_right = 0;
  std::size_t right = 0;
  std::size_t checked_cited = 0;
  std::size_t cited = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t estimated_cost_micro_usd = 0;
  std::uint64_t median_ms = 0;  // over finished questions, answered or failed
  std::uint64_t slowest_ms = 0;
  std::optional<std::size_t> slowest_line;
  std::uint64_t elapsed_ms = 0;  // the whole batch, start to end
  std::size_t jobs = 1;
  bool interrupted = false;
};

// Adds up output lines (in any order) into a summary.
class BatchTally {
 public:
  void add(const OrderedJson& result_line);

  std::size_t finished() const { return times_ms_.size(); }
  std::size_t failed() const { return summary_.failed; }
  std::uint64_t estimated_cost_micro_usd() const { return summary_.estimated_cost_micro_usd; }

  // The summary of the lines added so far, for a batch of `questions` usable questions (those not
  // added are unfinished) that skipped `skipped_lines` lines and ran with `jobs` concurrent runs
  // for `elapsed`.
  BatchSummary summary(std::size_t questions, std::size_t skipped_lines, std::size_t jobs,
                       std::chrono::milliseconds elapsed, bool interrupted) const;

 private:
  BatchSummary summary_;
  std::vector<std::pair<std::uint64_t, std::size_t>> times_ms_;  // (elapsed ms, line)
};

// The summary as JSON, for CI: the fields above in their order, with "per_question" (tokens in,
// tokens out and cost over the answered questions, as averages) after the totals.
OrderedJson write_json(const BatchSummary& summary);

// The summary for a reader, a few lines ending in a line feed.
std::string summary_text(const BatchSummary& summary);

}  // namespace zorv::docs
