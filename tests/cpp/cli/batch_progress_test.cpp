// The progress of a batch: its clock, the time left, the line and the bar, and what the display
// writes on a terminal and elsewhere.
#include "cli/batch_progress.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zorv::cli {
namespace {

using std::chrono::milliseconds;

// The arguments come in a different order from ProgressCounts' fields. The defaults of 42 s
// elapsed and a cost of 12'300 are written as "0:42 elapsed" and "$0.0123".
ProgressCounts counts(std::size_t done, std::size_t total, std::size_t failed = 0, long ms = 42'000,
                      std::uint64_t cost = 12'300) {
  return ProgressCounts{total, done, failed, cost, milliseconds(ms)};
}

// What a display wrote into a memory stream.
class Captured {
 public:
  // open_memstream grows its own buffer and sets data_ and size_ only on a flush or close.
  Captured() : file_(open_memstream(&data_, &size_)) {}
  ~Captured() {
    // Closing comes first because it writes the final buffer; only then may the buffer be freed.
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // The flush makes data_ and size_ cover everything written so far.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// Seconds are truncated, so 42'999 ms shows as 0:42; an hour field appears only from one hour on,
// so 3'723 s is 1:02:03.
TEST(ClockText, MinutesAndSecondsThenHours) {
  EXPECT_EQ(clock_text(milliseconds(0)), "0:00");
  EXPECT_EQ(clock_text(milliseconds(42'999)), "0:42");
  EXPECT_EQ(clock_text(milliseconds(725'000)), "12:05");
  EXPECT_EQ(clock_text(milliseconds(3'723'000)), "1:02:03");
}

TEST(TimeLeft, AtThePaceSoFar) {
  // 42 s over 12 done questions is 3.5 s each; 88 remain, so 308 s are left. With none done there
  // is no pace, and with all done nothing is left.
  EXPECT_EQ(time_left(counts(12, 100)), milliseconds(308'000));  // 3.5 s a question, 88 to go
  EXPECT_EQ(time_left(counts(0, 100)), std::nullopt);
  EXPECT_EQ(time_left(counts(100, 100)), std::nullopt);
}

TEST(ProgressText, CountsClockTimeLeftAndCost) {
  // The "~left" part is dropped when time_left has no estimate, as with nothing done.
  EXPECT_EQ(progress_text(counts(12, 100, 1)), "12/100 done, 1 failed, 0:42 elapsed, ~5:08 left, $0.0123");
  EXPECT_EQ(progress_text(counts(0, 100, 0, 500, 0)), "0/100 done, 0 failed, 0:00 elapsed, $0.0000");
}

// The bar has 20 cells, so 50 of 100 fills 10 of them. The whole line is cut to the width, so 29
// keeps the bar and "50/100".
TEST(ProgressBar, FillsWithWhatIsDoneAndFitsTheWidth) {
  EXPECT_EQ(progress_bar(counts(50, 100), 200),
            "[##########----------] 50/100 done, 0 failed, 0:42 elapsed, ~0:42 left, $0.0123");
  EXPECT_EQ(progress_bar(counts(100, 100), 200).substr(0, 22), "[####################]");
  EXPECT_EQ(progress_bar(counts(50, 100), 29), "[##########----------] 50/100");
}

// Without a terminal, a tick writes nothing and each finished question writes one line. A failure
// first writes its message, then the progress line, and the time left disappears once all are
// done.
TEST(ProgressDisplay, APlainLinePerQuestionWhenNotATerminal) {
  Captured out;
  ProgressDisplay display(out.file(), false);
  display.tick(counts(0, 2));  // nothing: the clock alone is not worth a line
  display.finished(counts(1, 2), "line 3 answered in 2.0 s", std::nullopt);
  display.finished(counts(2, 2, 1), "line 1 failed in 0.1 s", "giving up");
  display.close();
  EXPECT_EQ(out.text(),
            "zorv-docs: line 3 answered in 2.0 s: 1/2 done, 0 failed, 0:42 elapsed, ~0:42 left, $0.0123\n"
            "zorv-docs: line 1 failed in 0.1 s: giving up\n"
            "zorv-docs: line 1 failed in 0.1 s: 2/2 done, 1 failed, 0:42 elapsed, $0.0123\n");
}

// On a terminal the bar is redrawn in place with "\r" and then cleared to the end of the line with
// "\x1b[K". A message or the above() callback first clears the bar, writes its own line, then
// redraws the bar, and close leaves the line cleared.
TEST(ProgressDisplay, OneRedrawnLineOnATerminal) {
  Captured out;
  ProgressDisplay display(out.file(), true, 100);
  display.tick(counts(0, 2, 0, 0, 0));
  display.finished(counts(1, 2), "line 2 answered in 1.0 s", std::nullopt);  // within 100 ms: not drawn
  display.finished(counts(2, 2, 1), "line 1 failed in 0.1 s", "giving up");
  display.above([&] { std::fputs("{\"line\":1}\n", out.file()); });
  display.close();
  EXPECT_EQ(out.text(),
            "\r[--------------------] 0/2 done, 0 failed, 0:00 elapsed, $0.0000\x1b[K"
            "\r\x1b[Kzorv-docs: line 1 failed in 0.1 s: giving up\n"
            "\r[####################] 2/2 done, 1 failed, 0:42 elapsed, $0.0123\x1b[K"
            "\r\x1b[K{\"line\":1}\n"
            "\r[####################] 2/2 done, 1 failed, 0:42 elapsed, $0.0123\x1b[K"
            "\r\x1b[K");
}

}  // namespace
}  // namespace zorv::cli
