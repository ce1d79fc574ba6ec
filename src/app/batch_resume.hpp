#pragma once
// Resuming a batch: what an earlier run of the same question file left in its output file, and
// which questions are still to be asked.
//
// An output line belongs to an input line when both its "line" (the input line number) and its
// "question" (the question text as read from that line) are those of a usable question of the
// input. The line number alone would let an edited file (a question inserted or reworded) pass as
// the same batch; the text alone cannot tell two equal questions apart. A line that belongs to no
// question of the input means the output was written for another file, and nothing is resumed.
//
// Writers append a line and then its line feed, so a run that stops mid-write leaves at most its
// last line cut off: the text after the last line feed. That text is removed and its question
// asked again, unless it is a whole output line that lacks only its line feed.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/batch.hpp"
#include "base/error.hpp"

namespace zorv::docs {

struct ResumePoint {
  std::vector<std::string> lines;            // the complete output lines in file order, without line feeds
  std::unordered_set<std::size_t> answered;  // the input line numbers they belong to
  std::size_t keep_bytes = 0;                // the length of the output that holds them
  bool needs_line_feed = false;              // the last of them lacks its line feed
  std::optional<std::size_t> cut_off_line;   // the output line number of a cut-off line removed
};

// Reads the output of an earlier run of `questions` (the usable questions of the input, in input
// order). An error names the output line (1-based) that is not an output line of a batch, that
// belongs to no question of the input, or that repeats one.
Result<ResumePoint> find_resume_point(std::string_view output, std::span<const BatchQuestion> questions);

// The questions that have no line in the output yet, in input order.
std::vector<BatchQuestion> questions_left(std::span<const BatchQuestion> questions, const ResumePoint& point);

}  // namespace zorv::docs
