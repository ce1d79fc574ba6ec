#include "app/batch_resume.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "base/json.hpp"

namespace zorv::docs {

namespace {

// A question as an error message quotes it: whole when short, else its start.
std::string shown(std::string_view question) {
  constexpr std::size_t kShown = 60;
  if (question.size() <= kShown) return fmt::format("\"{}\"", question);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(question[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return fmt::format("\"{}...\"", question.substr(0, cut));
}

// Every writer puts "line" first, in compact JSON: the start of any output line, however short.
constexpr std::string_view kLineStart = R"({"line":)";

bool starts_like_an_output_line(std::string_view text) {
  return text.starts_with(kLineStart) || kLineStart.starts_with(text);
}

bool is_count(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned();
}

// Why a parsed line is not an output line of a batch (the members every writer gives it), or
// nothing when it is one.
std::optional<std::string> output_line_fault(const Json& line) {
  if (!line.is_object()) return "not a JSON object";
  if (!is_count(line, "line") || line["line"].get<std::size_t>() == 0) return "no \"line\" number";
  if (!line.contains("question") || !line["question"].is_string()) return "no \"question\"";
  const auto result = line.find("result");
  const auto error = line.find("error");
  if (result == line.end() || error == line.end()) return "no \"result\" and \"error\"";
  const bool answered = result->is_object() && error->is_null();
  const bool failed = result->is_null() && error->is_string();
  if (!answered && !failed) return "\"result\" must be an object and \"error\" null, or the other way round";
  if (!is_count(line, "elapsed_ms")) return "no \"elapsed_ms\"";
  return std::nullopt;
}

class LineMatcher {
 public:
  explicit LineMatcher(std::span<const BatchQuestion> questions) {
    for (const BatchQuestion& question : questions) by_line_.emplace(question.line, &question);
  }

  // Checks that output line `number` (text `text`) belongs to a question of the input not yet
  // seen; returns the input line number it belongs to.
  Result<std::size_t> match(std::size_t number, std::string_view text) {
    const Json line = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (line.is_discarded())
      return fail(fmt::format("line {} is not an output line of a batch: not valid JSON", number));
    if (auto fault = output_line_fault(line)) {
      return fail(fmt::format("line {} is not an output line of a batch: {}", number, *fault));
    }
    const auto input_line = line["line"].get<std::size_t>();
    const auto question = line["question"].get<std::string>();
    const auto found = by_line_.find(input_line);
    if (found == by_line_.end()) {
      return fail(fmt::format("line {} answers line {} of its questions, {}, where the questions have none", number,
                              input_line, shown(question)));
    }
    if (found->second->question != question) {
      return fail(fmt::format("line {} answers line {} of its questions, {}, but that line asks {}", number, input_line,
                              shown(question), shown(found->second->question)));
    }
    const auto [first, added] = seen_.emplace(input_line, number);
    if (!added) {
      return fail(fmt::format("line {} answers line {} of the questions again (line {} did already)", number,
                              input_line, first->second));
    }
    return input_line;
  }

 private:
  std::unordered_map<std::size_t, const BatchQuestion*> by_line_;
  std::unordered_map<std::size_t, std::size_t> seen_;  // input line -> the output line that answered it
};

}  // namespace

Result<ResumePoint> find_resume_point(std::string_view output, std::span<const BatchQuestion> questions) {
  ResumePoint point;
  LineMatcher matcher(questions);
  std::size_t start = 0;
  for (std::size_t number = 1; start < output.size(); ++number) {
    const std::size_t end = output.find('\n', start);
    const bool whole = end != std::string_view::npos;
    const std::string_view text = output.substr(start, whole ? end - start : std::string_view::npos);
    if (!whole && starts_like_an_output_line(text) && Json::parse(text, nullptr, false).is_discarded()) {
      // The write of this line was cut short. Only the last line can be: lines are appended one
      // at a time. Text that does not start as an output line is left for the checks below, so
      // that a file of another kind is never cut.
      point.cut_off_line = number;
      break;
    }
    auto input_line = matcher.match(number, text);
    if (!input_line) return std::unexpected(std::move(input_line.error()));
    point.answered.insert(*input_line);
    point.lines.emplace_back(text);
    point.needs_line_feed = !whole;
    start = whole ? end + 1 : output.size();
    point.keep_bytes = start;
  }
  return point;
}

std::vector<BatchQuestion> questions_left(std::span<const BatchQuestion> questions, const ResumePoint& point) {
  std::vector<BatchQuestion> left;
  for (const BatchQuestion& question : questions) {
    if (!point.answered.contains(question.line)) left.push_back(question);
  }
  return left;
}

}  // namespace zorv::docs
