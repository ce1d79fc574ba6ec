#pragma once
// The progress of a batch on standard error: one line that redraws itself on a terminal, a plain
// line per finished question otherwise.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::cli {

struct ProgressCounts {
  std::size_t total = 0;
  std::size_t done = 0;  // finished, answered or failed
  std::size_t failed = 0;
  std::uint64_t cost_micro_usd = 0;
  std::chrono::milliseconds elapsed{0};
};

// "0:42", "12:05", "1:02:03".
std::string clock_text(std::chrono::milliseconds duration);

// What is left at the pace so far; nothing before the first question finished or after the last.
std::optional<std::chrono::milliseconds> time_left(const ProgressCounts& counts);

// "12/100 done, 1 failed, 0:42 elapsed, ~5:08 left, $0.0123"
std::string progress_text(const ProgressCounts& counts);

// The terminal form: a bar of how much is done, then the text, at most `width` columns.
std::string progress_bar(const ProgressCounts& counts, std::size_t width);

class ProgressDisplay {
 public:
  // `terminal`: redraw one line (of `width` columns) instead of writing one line per question.
  ProgressDisplay(std::FILE* out, bool terminal, std::size_t width = 80);

  // A question finished; `what` says which and how ("line 14 answered in 2.3 s"), and `error`,
  // when it failed, why (a line of its own). On a terminal the bar is redrawn, at most ten times a
  // second (and for the last question).
  void finished(const ProgressCounts& counts, std::string_view what, std::optional<std::string_view> error);
  // A line of its own (a notice): above the bar on a terminal.
  void message(std::string_view text);
  // Runs `write`, which writes to the same terminal (the output lines, when standard output is
  // one), with the bar cleared first and drawn again after.
  template <class Write>
  void above(Write write) {
    clear();
    write();
    if (terminal_ && last_) draw(*last_);
  }
  // The clock moved: the bar is redrawn on a terminal, at most once a second; nothing otherwise.
  void tick(const ProgressCounts& counts);
  // Clears the bar, so that what follows starts on a clean line.
  void close();

 private:
  void draw(const ProgressCounts& counts);
  void clear();

  std::FILE* out_;
  bool terminal_;
  std::size_t width_;
  bool drawn_ = false;
  std::optional<ProgressCounts> last_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace zorv::cli
