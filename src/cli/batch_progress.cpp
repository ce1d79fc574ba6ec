/*
 * Turns batch counts into progress text and puts it on a stream, either as one bar line that
 * overwrites itself on a terminal or as a plain line per finished question. clock_text and
 * time_left feed progress_text, which progress_bar prefixes with a 20-cell bar and cuts to width.
 * ProgressDisplay keeps the last counts and whether a bar is on screen, so notices can clear the
 * bar, print, and draw it again. It limits redraws by the time of the last draw.
 */
#include "cli/batch_progress.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorv::cli {

namespace {

constexpr std::size_t kBarCells = 20;
constexpr auto kRedrawEvery = std::chrono::seconds(1);          // while nothing finishes
constexpr auto kRedrawAtMost = std::chrono::milliseconds(100);  // while questions finish quickly

}  // namespace

std::string clock_text(std::chrono::milliseconds duration) {
  // Negative durations count as 0. For example, 3723 s gives 1 hour, 2 minutes and 3 seconds, so
  // "1:02:03", and 42 s gives "0:42".
  const auto total = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count(), 0);
  const auto hours = total / 3600;
  const auto minutes = total / 60 % 60;
  const auto seconds = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
  return fmt::format("{}:{:02}", minutes, seconds);
}

std::optional<std::chrono::milliseconds> time_left(const ProgressCounts& counts) {
  if (counts.done == 0 || counts.done >= counts.total) return std::nullopt;
  // Extrapolates the mean time per finished question: 10 done in 60000 ms out of 40 gives 6000 ms
  // × 30 = 180000 ms left.
  const double per_question = static_cast<double>(counts.elapsed.count()) / static_cast<double>(counts.done);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(per_question * static_cast<double>(counts.total - counts.done)));
}

std::string progress_text(const ProgressCounts& counts) {
  std::string text = fmt::format("{}/{} done, {} failed, {} elapsed", counts.done, counts.total, counts.failed,
                                 clock_text(counts.elapsed));
  if (const auto left = time_left(counts)) text += fmt::format(", ~{} left", clock_text(*left));
  text += fmt::format(", ${:.4f}", static_cast<double>(counts.cost_micro_usd) / 1e6);
  return text;
}

std::string progress_bar(const ProgressCounts& counts, std::size_t width) {
  // Clamped, so a count past the total can never make the empty part's length wrap around.
  const std::size_t filled =
      counts.total == 0 ? kBarCells : std::min(kBarCells, counts.done * kBarCells / counts.total);
  std::string line =
      fmt::format("[{}{}] {}", std::string(filled, '#'), std::string(kBarCells - filled, '-'), progress_text(counts));
  if (line.size() > width) line.resize(width);
  return line;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, bool terminal, std::size_t width)
    : out_(out), terminal_(terminal), width_(std::max<std::size_t>(width, 2) - 1) {}

void ProgressDisplay::finished(const ProgressCounts& counts, std::string_view what,
                               std::optional<std::string_view> error) {
  last_ = counts;
  if (error) {
    clear();
    fmt::print(out_, "zorv-docs: {}: {}\n", what, *error);
  }
  if (terminal_) {
    // last_draw_ starts at the clock's epoch, so the first finished question is always due for a
    // draw.
    const bool due = std::chrono::steady_clock::now() - last_draw_ >= kRedrawAtMost;
    if (error || due || counts.done >= counts.total) draw(counts);
    return;
  }
  fmt::print(out_, "zorv-docs: {}: {}\n", what, progress_text(counts));
  std::fflush(out_);
}

void ProgressDisplay::message(std::string_view text) {
  clear();
  fmt::print(out_, "zorv-docs: {}\n", text);
  if (terminal_ && last_) draw(*last_);
  std::fflush(out_);
}

void ProgressDisplay::tick(const ProgressCounts& counts) {
  last_ = counts;
  if (!terminal_ || std::chrono::steady_clock::now() - last_draw_ < kRedrawEvery) return;
  draw(counts);
}

void ProgressDisplay::close() {
  clear();
  std::fflush(out_);
}

void ProgressDisplay::draw(const ProgressCounts& counts) {
  // Back to the start of the line, the new text, then the rest of the old one erased.
  fmt::print(out_, "\r{}\x1b[K", progress_bar(counts, width_));
  std::fflush(out_);
  drawn_ = true;
  last_draw_ = std::chrono::steady_clock::now();
}

void ProgressDisplay::clear() {
  // drawn_ is set only by draw, which is reached only on a terminal, so plain output never
  // receives this erase sequence.
  if (!drawn_) return;
  fmt::print(out_, "\r\x1b[K");
  drawn_ = false;
}

}  // namespace zorv::cli
