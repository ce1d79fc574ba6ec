// Resuming a batch: which lines of an earlier output are kept, which questions are asked again,
// and which outputs are refused.
#include "app/batch_resume.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace zorv::docs {
namespace {

// The usable questions of an input whose line 3 is blank: "A", "B" and "D" on lines 1, 2 and 4.
const std::vector<BatchQuestion> kQuestions = {
    {1, "A", std::nullopt, std::nullopt},
    {2, "B", std::nullopt, std::nullopt},
    {4, "D", std::nullopt, std::nullopt},
};

// A complete output line for an answered question. Doubled braces are literal braces for fmt.
std::string answered(std::size_t line, std::string_view question) {
  return fmt::format(
      R"({{"line":{},"question":"{}","result":{{"answer":"x","related_documents":[],"metadata":{{}}}},"cap_reached":null,"error":null,"elapsed_ms":5}})",
      line, question);
}

// A complete output line for a failed question: null result and an error string.
std::string failed(std::size_t line, std::string_view question) {
  return fmt::format(R"({{"line":{},"question":"{}","result":null,"cap_reached":null,"error":"boom","elapsed_ms":5}})",
                     line, question);
}

std::vector<std::size_t> lines_of(const std::vector<BatchQuestion>& questions) {
  std::vector<std::size_t> lines;
  for (const auto& question : questions) lines.push_back(question.line);
  return lines;
}

// One resumable output and what find_resume_point should make of it.
struct Resumable {
  const char* name;
  std::string output;
  std::vector<std::size_t> left;  // input lines still to ask
  std::size_t kept_lines;
  // How many leading bytes of the output to keep as they are.
  std::size_t keep_bytes;
  // Whether the last kept line lacks its line feed, which must then be written before any new
  // line.
  bool needs_line_feed;
  // The input line of the question whose output line was only partly written and is dropped.
  std::optional<std::size_t> cut_off_line;
};

TEST(FindResumePoint, KeepsCompleteLinesAndAsksTheRest) {
  const std::string a = answered(1, "A") + "\n";
  const std::string b = failed(2, "B") + "\n";
  const std::string d = answered(4, "D") + "\n";
  const Resumable cases[] = {
      {"nothing written yet", "", {1, 2, 4}, 0, 0, false, std::nullopt},
      {"every question done, a failed one too", a + b + d, {}, 3, a.size() + b.size() + d.size(), false, std::nullopt},
      {"half done", a, {2, 4}, 1, a.size(), false, std::nullopt},
      // After Ctrl-C, what finished behind an unfinished question is written too.
      {"a gap", a + d, {2}, 2, a.size() + d.size(), false, std::nullopt},
      {"a line cut off mid-write", a + b.substr(0, 30), {2, 4}, 1, a.size(), false, 2},
      {"cut off after its first byte", a + "{", {2, 4}, 1, a.size(), false, 2},
      {"cut off just before its line feed", a + b.substr(0, b.size() - 2), {2, 4}, 1, a.size(), false, 2},
      {"only the line feed missing",
       a + b.substr(0, b.size() - 1),
       {4},
       2,
       a.size() + b.size() - 1,
       true,
       std::nullopt},
  };
  for (const Resumable& c : cases) {
    SCOPED_TRACE(c.name);
    auto point = find_resume_point(c.output, kQuestions);
    // On an unexpected refusal, the assertion prints the error's full description.
    ASSERT_TRUE(point.has_value()) << point.error().describe();
    EXPECT_EQ(lines_of(questions_left(kQuestions, *point)), c.left);
    EXPECT_EQ(point->lines.size(), c.kept_lines);
    EXPECT_EQ(point->keep_bytes, c.keep_bytes);
    EXPECT_EQ(point->needs_line_feed, c.needs_line_feed);
    EXPECT_EQ(point->cut_off_line, c.cut_off_line);
  }
}

TEST(FindResumePoint, KeepsTheLinesTextAsWritten) {
  const std::string output = answered(1, "A") + "\n" + failed(2, "B") + "\n";
  auto point = find_resume_point(output, kQuestions);
  ASSERT_TRUE(point.has_value());
  // Kept lines are the text as written, without their line feeds.
  EXPECT_EQ(point->lines, (std::vector<std::string>{answered(1, "A"), failed(2, "B")}));
}

struct Refused {
  const char* name;
  std::string output;
  const char* message;
};

TEST(FindResumePoint, RefusesAnOutputOfAnotherInputOrKind) {
  const std::string a = answered(1, "A") + "\n";
  // An answer tied to another question, to an input line with no question, or given twice is
  // refused. So are the question file itself, a broken line before the last, an empty line, a lone
  // "hello", a line with both result and error null, and a line without "elapsed_ms".
  const Refused cases[] = {
      {"another question on that line", a + answered(2, "Other") + "\n",
       R"(line 2 answers line 2 of its questions, "Other", but that line asks "B")"},
      {"a line the input has no question on", answered(3, "C") + "\n",
       R"(line 1 answers line 3 of its questions, "C", where the questions have none)"},
      {"a question answered twice", a + answered(1, "A") + "\n", "line 2 answers line 1 of the questions again"},
      {"the question file itself",
       R"({"question": "A"})"
       "\n",
       "line 1 is not an output line of a batch: no \"line\" number"},
      {"a broken line before the last", a + R"({"line":2,"quest)" + "\n" + a,
       "line 2 is not an output line of a batch: not valid JSON"},
      {"an empty line", a + "\n", "line 2 is not an output line of a batch: not valid JSON"},
      {"text of another kind, no line feed", "hello", "line 1 is not an output line of a batch: not valid JSON"},
      {"neither result nor error",
       R"({"line":1,"question":"A","result":null,"error":null,"elapsed_ms":5})"
       "\n",
       "\"result\" must be an object and \"error\" null, or the other way round"},
      {"no time",
       R"({"line":1,"question":"A","result":null,"error":"x"})"
       "\n",
       "no \"elapsed_ms\""},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    auto point = find_resume_point(c.output, kQuestions);
    ASSERT_FALSE(point.has_value());
    // Only a part of the description is matched, so the context around the rule may vary.
    EXPECT_NE(point.error().describe().find(c.message), std::string::npos) << point.error().describe();
  }
}

TEST(FindResumePoint, QuotesALongQuestionByItsStart) {
  // A 200-character question is quoted in the error by its first 60 characters followed by "...".
  const std::string long_question(200, 'q');
  auto point = find_resume_point(answered(1, long_question) + "\n", kQuestions);
  ASSERT_FALSE(point.has_value());
  EXPECT_NE(point.error().describe().find("\"" + std::string(60, 'q') + "...\""), std::string::npos);
}

}  // namespace
}  // namespace zorv::docs
