/*
 * Runs a batch of questions given one per line and tallies how they went. parse_batch_line turns
 * each input line into a BatchQuestion. A blank line gives none, a line starting with { is a JSON
 * object with question, expect and source, and any other line is the question itself.
 * batch_result_line builds one output object per question, with check_answer testing the expect
 * patterns against the answer and the source paths against its related documents. BatchTally::add
 * accumulates those objects, and summary adds the run-wide counts, the median time and the slowest
 * line; write_json and summary_text render the summary.
 */
#include "app/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <utility>

#include "app/prompts.hpp"
#include "base/text.hpp"

namespace zorv::docs {

namespace {

// libstdc++'s default matcher backtracks recursively, a stack frame for each character a loop
// takes: ".*7420" over a 100 kB answer overflows the stack and ends the process. Its polynomial
// matcher (a libstdc++ extension) keeps the recursion to the size of the expression, whatever the
// length of the answer; it cannot follow back-references, which a check has no need of (an
// expression with one does not compile, and its line is reported as unusable).
constexpr auto kRegexFlags = std::regex::ECMAScript | std::regex::icase | std::regex_constants::__polynomial;

// Gives the same message for a non-array and for any non-string element, and returns no partial
// list.
Result<std::vector<std::string>> string_list(const Json& value, std::string_view name) {
  if (!value.is_array()) return fail(fmt::format("\"{}\" must be a list of strings", name));
  std::vector<std::string> items;
  for (const Json& item : value) {
    if (!item.is_string()) return fail(fmt::format("\"{}\" must be a list of strings", name));
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Compiles each pattern only to validate it, with the same flags used for matching; the item
// number in the message starts at 1.
Result<void> check_patterns(const std::vector<std::string>& patterns) {
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    try {
      std::regex compiled(patterns[i], kRegexFlags);
    } catch (const std::regex_error& error) {
      return fail(fmt::format("\"expect\" item {} is not a valid regular expression ({}): {}", i + 1, patterns[i],
                              error.what()));
    }
  }
  return {};
}

// Json::parse throws here and the byte offset is reported. Members may come in any order, and any
// unknown key rejects the whole line. A question that is only whitespace is rejected, but the
// question is stored untrimmed.
Result<BatchQuestion> parse_object(std::string_view text, std::size_t line) {
  Json object;
  try {
    object = Json::parse(text);
  } catch (const Json::parse_error& error) {
    return fail(fmt::format("not valid JSON (at byte {})", error.byte));
  }
  if (!object.is_object()) return fail("a line that starts with { must be a JSON object");
  BatchQuestion question;
  question.line = line;
  for (const auto& [key, value] : object.items()) {
    if (key == "question") {
      if (!value.is_string() || trim_space(value.get<std::string>()).empty()) {
        return fail("\"question\" must be a non-blank string");
      }
      question.question = value.get<std::string>();
    } else if (key == "expect" || key == "source") {
      auto items = string_list(value, key);
      if (!items) return std::unexpected(std::move(items.error()));
      (key == "expect" ? question.expect : question.source) = std::move(*items);
    } else {
      return fail(fmt::format("unknown member \"{}\" (a question line has question, expect and source)", key));
    }
  }
  // Catches an object that has no "question" member at all.
  if (question.question.empty()) return fail("no \"question\"");
  // Bad patterns fail their own line here rather than later making matches return false.
  if (question.expect) {
    if (auto valid = check_patterns(*question.expect); !valid) return std::unexpected(std::move(valid.error()));
  }
  return question;
}

// Recompiles the pattern on each call and searches anywhere in the text, ignoring case, so "paris"
// matches "It is Paris.".
bool matches(const std::string& pattern, const std::string& text) {
  try {
    return std::regex_search(text, std::regex(pattern, kRegexFlags));
  } catch (const std::regex_error&) {
    return false;  // too complex to decide: not shown to be right
  }
}

// The value of a member that is an unsigned number, else 0.
std::uint64_t count_of(const OrderedJson& object, const char* key) {
  // A non-object also gives 0, so a malformed line tallies as zero instead of throwing.
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// An absent or non-boolean member gives nullopt, which add treats as not checked.
std::optional<bool> flag_of(const OrderedJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A zero count gives 0.0 instead of dividing by zero; 900 tokens over 3 answered questions is
// 300.0.
double per(std::uint64_t total, std::size_t count) {
  return count == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(count);
}

// Prints one decimal place, e.g. 1234 ms becomes "1.2 s".
std::string seconds(std::uint64_t ms) { return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0); }

// 12,500 micro-dollars is 0.0125 dollars.
double dollars(double micro_usd) { return micro_usd / 1e6; }

}  // namespace

// A trailing CR is dropped so that CRLF input behaves like LF. An empty optional marks a blank
// line to skip, which is distinct from an error. A line that does not start with { must be valid
// UTF-8 and becomes the trimmed question, with no expect and no source.
Result<std::optional<BatchQuestion>> parse_batch_line(std::string_view text, std::size_t line) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  const std::string_view trimmed = trim_space(text);
  if (trimmed.empty()) return std::optional<BatchQuestion>{};
  if (trimmed.front() == '{') {
    auto question = parse_object(trimmed, line);
    if (!question) return std::unexpected(std::move(question.error()));
    return std::optional<BatchQuestion>{std::move(*question)};
  }
  if (!is_valid_utf8(trimmed)) return fail("not valid UTF-8");
  return std::optional<BatchQuestion>{BatchQuestion{line, std::string(trimmed), std::nullopt, std::nullopt}};
}

// Drops a final period from kNotFoundAnswer and looks for the sentence anywhere in the answer with
// ASCII-only lowercasing, so a reply that contains it within longer text still counts.
bool is_not_found_answer(std::string_view answer) {
  std::string_view sentence = kNotFoundAnswer;
  if (sentence.ends_with('.')) sentence.remove_suffix(1);
  return ascii_lower(answer).find(ascii_lower(sentence)) != std::string::npos;
}

// A check stays nullopt when the question gives no expect or source. When there is no answer, each
// requested check is false. Every pattern and every path must match; paths are compared exactly,
// and an empty list passes.
AnswerChecks check_answer(const BatchQuestion& question, const DocsAnswer* answer) {
  AnswerChecks checks;
  if (question.expect) {
    checks.right = answer != nullptr && std::ranges::all_of(*question.expect, [&](const std::string& pattern) {
                     return matches(pattern, answer->answer);
                   });
  }
  if (question.source) {
    checks.cited = answer != nullptr && std::ranges::all_of(*question.source, [&](const std::string& path) {
                     return std::ranges::find(answer->related_documents, path) != answer->related_documents.end();
                   });
  }
  return checks;
}

// On failure, result is null and error holds the description; on success, error is null.
// cap_reached sits beside result because write_json leaves it out. A negative elapsed time is
// clamped to 0. The right and cited members appear only when the question asked for those checks.
OrderedJson batch_result_line(const BatchQuestion& question, const Result<DocsAnswer>& outcome,
                              std::chrono::milliseconds elapsed) {
  OrderedJson line = OrderedJson::object();
  line["line"] = question.line;
  line["question"] = question.question;
  line["result"] = outcome ? write_json(*outcome) : OrderedJson(nullptr);
  line["cap_reached"] =
      outcome && outcome->metadata.cap_reached ? OrderedJson(*outcome->metadata.cap_reached) : OrderedJson(nullptr);
  line["error"] = outcome ? OrderedJson(nullptr) : OrderedJson(outcome.error().describe());
  line["elapsed_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  const AnswerChecks checks = check_answer(question, outcome ? &*outcome : nullptr);
  if (checks.right) line["right"] = *checks.right;
  if (checks.cited) line["cited"] = *checks.cited;
  return line;
}

// Works only from the result line's JSON. Each line records its time and input line number whether
// it failed or not. A result that is not an object counts as failed. Tokens and cost are summed
// only for answered lines, and only from their metadata.
void BatchTally::add(const OrderedJson& result_line) {
  const std::size_t line = count_of(result_line, "line");
  times_ms_.emplace_back(count_of(result_line, "elapsed_ms"), line);
  const auto result = result_line.find("result");
  if (result == result_line.end() || !result->is_object()) {
    ++summary_.failed;
  } else {
    ++summary_.answered;
    const auto answer = result->find("answer");
    if (answer != result->end() && answer->is_string() && is_not_found_answer(answer->get<std::string>())) {
      ++summary_.not_found;
    }
    const auto metadata = result->find("metadata");
    if (metadata != result->end()) {
      summary_.tokens_in += count_of(*metadata, "tokens_in");
      summary_.tokens_out += count_of(*metadata, "tokens_out");
      summary_.estimated_cost_micro_usd += count_of(*metadata, "estimated_cost_micro_usd");
    }
  }
  // The checked counters include only lines that carry the flag, so right over checked_right
  // leaves out questions with no expect.
  if (const auto right = flag_of(result_line, "right")) {
    ++summary_.checked_right;
    if (*right) ++summary_.right;
  }
  if (const auto cited = flag_of(result_line, "cited")) {
    ++summary_.checked_cited;
    if (*cited) ++summary_.cited;
  }
}

// unfinished is questions minus finished(), floored at 0. For an even count, the median is the
// floor of the mean of the middle two: 100, 200, 300 and 400 give 250, and 100 and 201 give 150.
BatchSummary BatchTally::summary(std::size_t questions, std::size_t skipped_lines, std::size_t jobs,
                                 std::chrono::milliseconds elapsed, bool interrupted) const {
  BatchSummary summary = summary_;
  summary.questions = questions;
  summary.skipped_lines = skipped_lines;
  summary.unfinished = questions > finished() ? questions - finished() : 0;
  summary.jobs = jobs;
  summary.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  summary.interrupted = interrupted;
  if (!times_ms_.empty()) {
    std::vector<std::uint64_t> sorted;
    for (const auto& [ms, line] : times_ms_) sorted.push_back(ms);
    std::ranges::sort(sorted);
    const std::size_t middle = sorted.size() / 2;
    summary.median_ms = sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    // The slowest; among equally slow ones, the first in the input.
    const auto slowest = std::ranges::min(times_ms_, [](const auto& a, const auto& b) {
      // Orders larger times first and, among equal times, smaller line numbers first, so min
      // yields the wanted entry.
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    summary.slowest_ms = slowest.first;
    summary.slowest_line = slowest.second;
  }
  return summary;
}

// The per_question averages divide by answered questions only, not by all questions. slowest_line
// is null when no line was tallied.
OrderedJson write_json(const BatchSummary& summary) {
  OrderedJson json = OrderedJson::object();
  json["questions"] = summary.questions;
  json["skipped_lines"] = summary.skipped_lines;
  json["answered"] = summary.answered;
  json["failed"] = summary.failed;
  json["unfinished"] = summary.unfinished;
  json["not_found"] = summary.not_found;
  json["checked_right"] = summary.checked_right;
  json["right"] = summary.right;
  json["checked_cited"] = summary.checked_cited;
  json["cited"] = summary.cited;
  json["tokens_in"] = summary.tokens_in;
  json["tokens_out"] = summary.tokens_out;
  json["estimated_cost_micro_usd"] = summary.estimated_cost_micro_usd;
  OrderedJson per_question = OrderedJson::object();
  per_question["tokens_in"] = per(summary.tokens_in, summary.answered);
  per_question["tokens_out"] = per(summary.tokens_out, summary.answered);
  per_question["estimated_cost_micro_usd"] = per(summary.estimated_cost_micro_usd, summary.answered);
  json["per_question"] = std::move(per_question);
  json["median_ms"] = summary.median_ms;
  json["slowest_ms"] = summary.slowest_ms;
  json["slowest_line"] = summary.slowest_line ? OrderedJson(*summary.slowest_line) : OrderedJson(nullptr);
  json["elapsed_ms"] = summary.elapsed_ms;
  json["jobs"] = summary.jobs;
  json["interrupted"] = summary.interrupted;
  return json;
}

// Example: 3 questions with 2 answered, 1 failed and none not found begin "3 questions: 2
// answered, 1 failed; 0 not-found answers".
std::string summary_text(const BatchSummary& s) {
  std::string text = fmt::format("{} question{}: {} answered, {} failed", s.questions, s.questions == 1 ? "" : "s",
                                 s.answered, s.failed);
  if (s.unfinished > 0) text += fmt::format(", {} unfinished", s.unfinished);
  text += fmt::format("; {} not-found answer{}", s.not_found, s.not_found == 1 ? "" : "s");
  if (s.skipped_lines > 0) {
    text += fmt::format("; {} input line{} skipped", s.skipped_lines, s.skipped_lines == 1 ? "" : "s");
  }
  if (s.interrupted) text += " (interrupted)";
  text += "\n";
  // The check line appears only when at least one question was checked.
  if (s.checked_right > 0 || s.checked_cited > 0) {
    text += fmt::format("  right {} of {} checked, cited {} of {} checked\n", s.right, s.checked_right, s.cited,
                        s.checked_cited);
  }
  text += fmt::format("  tokens {} in / {} out; per answered question {:.0f} in / {:.0f} out\n", s.tokens_in,
                      s.tokens_out, per(s.tokens_in, s.answered), per(s.tokens_out, s.answered));
  text += fmt::format("  cost ${:.6f}; per answered question ${:.6f}\n",
                      dollars(static_cast<double>(s.estimated_cost_micro_usd)),
                      dollars(per(s.estimated_cost_micro_usd, s.answered)));
  // When no time was tallied, only the total time and the job count are shown.
  if (s.slowest_line) {
    text += fmt::format("  time per question: median {}, slowest {} (line {}); ", seconds(s.median_ms),
                        seconds(s.slowest_ms), *s.slowest_line);
  } else {
    text += "  time: ";
  }
  text += fmt::format("{} in all with {} job{}\n", seconds(s.elapsed_ms), s.jobs, s.jobs == 1 ? "" : "s");
  return text;
}

}  // namespace zorv::docs
