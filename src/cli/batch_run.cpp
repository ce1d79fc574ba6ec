#include "cli/batch_run.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/batch.hpp"
#include "app/batch_pool.hpp"
#include "app/config.hpp"
#include "app/run.hpp"
#include "base/json.hpp"
#include "cli/batch_progress.hpp"
#include "cli/output_file.hpp"
#include "cli/resume_output.hpp"

namespace zorv::cli {

namespace {

using Clock = std::chrono::steady_clock;
using docs::BatchQuestion;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

void say(const std::string& text) { fmt::print(stderr, "zorv-docs: {}\n", text); }

struct Questions {
  std::vector<BatchQuestion> questions;
  std::size_t skipped = 0;
};

// Every usable question of the file ("-" is standard input); each unusable line is reported with
// its number and skipped.
Result<Questions> read_questions(const std::filesystem::path& file) {
  std::ifstream opened;
  std::istream* in = &std::cin;
  if (file != "-") {
    opened.open(file, std::ios::binary);
    if (!opened) return fail(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
    in = &opened;
  }
  Questions read;
  std::string text;
  for (std::size_t number = 1; std::getline(*in, text); ++number) {
    auto line = docs::parse_batch_line(text, number);
    if (!line) {
      say(fmt::format("{}:{}: {}; line skipped", file.string(), number, line.error().describe()));
      ++read.skipped;
    } else if (*line) {
      read.questions.push_back(std::move(**line));
    }
  }
  if (in->bad()) return fail(fmt::format("cannot read {}", file.string()));
  return read;
}

Result<OutputFile> open_for_writing(const std::filesystem::path& path) {
  OutputFile file(std::fopen(path.c_str(), "w"));
  if (!file) return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  return file;
}

std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

bool is_failure(const OrderedJson& line) { return !line["result"].is_object(); }

// "line 14 answered in 2.3 s", "line 15 failed in 0.1 s"
std::string finished_text(const OrderedJson& line) {
  return fmt::format("line {} {} in {:.1f} s", line["line"].get<std::size_t>(),
                     is_failure(line) ? "failed" : "answered",
                     static_cast<double>(line["elapsed_ms"].get<std::uint64_t>()) / 1000.0);
}

// Writes the output lines in input order: each as soon as every line before it is written.
class OrderedWriter {
 public:
  OrderedWriter(std::FILE* out, std::size_t count) : out_(out), lines_(count) {}

  void add(std::size_t index, std::string line) {
    lines_[index] = std::move(line);
    while (next_ < lines_.size() && lines_[next_]) write(next_++);
    std::fflush(out_);
  }

  // After an interrupt: what finished past a question that did not, still in input order.
  void flush_rest() {
    for (; next_ < lines_.size(); ++next_) {
      if (lines_[next_]) write(next_);
    }
    std::fflush(out_);
  }

 private:
  void write(std::size_t index) {
    std::fputs(lines_[index]->c_str(), out_);
    std::fputc('\n', out_);
    lines_[index].reset();
  }

  std::FILE* out_;
  std::vector<std::optional<std::string>> lines_;
  std::size_t next_ = 0;
};

// What the runs came to.
struct Outcome {
  docs::BatchTally tally;  // the lines of this run, for its progress
  docs::BatchTally whole;  // those and the lines an earlier run left, for the summary
  bool interrupted = false;
};

// Runs every question on `workers` threads while this thread watches for the interrupt, shows
// progress and writes the output lines in input order. `earlier` holds what a resumed output
// already had.
Outcome run_all(const std::vector<BatchQuestion>& questions, const docs::DocsConfig& config, std::size_t workers,
                std::FILE* out, bool lines_to_terminal, std::atomic<bool>& interrupt, Clock::time_point started,
                docs::BatchTally earlier) {
  ProgressDisplay display(stderr, ::isatty(STDERR_FILENO) == 1, terminal_width());
  ProgressCounts counts{questions.size(), 0, 0, 0, std::chrono::milliseconds(0)};
  display.tick(counts);
  OrderedWriter writer(out, questions.size());
  Outcome outcome;
  outcome.whole = std::move(earlier);
  {
    docs::BatchPool pool(questions, config, workers);
    for (bool all_ended = false; !all_ended;) {
      constexpr auto kPoll = std::chrono::milliseconds(50);
      auto [finished, ended] = pool.collect(kPoll);
      all_ended = ended;
      if (!outcome.interrupted && interrupt.load()) {
        outcome.interrupted = true;
        // A second Ctrl-C ends the process at once.
        std::signal(SIGINT, SIG_DFL);
        pool.stop();
        display.message("interrupted: stopping the running questions");
      }
      for (docs::FinishedLine& done : finished) {
        outcome.tally.add(done.line);
        outcome.whole.add(done.line);
        counts.done = outcome.tally.finished();
        counts.failed = outcome.tally.failed();
        counts.cost_micro_usd = outcome.tally.estimated_cost_micro_usd();
        counts.elapsed = since(started);
        std::optional<std::string> error;
        if (is_failure(done.line)) error = done.line["error"].get<std::string>();
        display.finished(counts, finished_text(done.line), error);
        if (lines_to_terminal) {
          display.above([&] { writer.add(done.index, compact(done.line)); });
        } else {
          writer.add(done.index, compact(done.line));
        }
      }
      counts.elapsed = since(started);
      display.tick(counts);
    }
  }
  display.close();
  writer.flush_rest();
  return outcome;
}

// Reopens the output of an earlier run for --resume: `to_ask` becomes the questions it lacks and
// `earlier` the tally of the lines it has. Nothing when the file cannot be resumed (said why).
std::optional<OutputFile> resume(const std::filesystem::path& path, const std::vector<BatchQuestion>& questions,
                                 std::vector<BatchQuestion>& to_ask, docs::BatchTally& earlier) {
  auto resumed = reopen_to_resume(path, questions);
  if (!resumed) {
    say(resumed.error().describe());
    say("to start over, leave out --resume (the file is then written anew) or pick another --out");
    return std::nullopt;
  }
  const docs::ResumePoint& point = resumed->point;
  if (point.cut_off_line) {
    say(fmt::format("{}:{}: a line cut off by an earlier run, removed; its question is asked again", path.string(),
                    *point.cut_off_line));
  }
  for (const std::string& line : point.lines) earlier.add(OrderedJson::parse(line));
  to_ask = docs::questions_left(questions, point);
  if (!resumed->existed) {
    say(fmt::format("resuming: {} does not exist yet; asking all {} questions", path.string(), questions.size()));
  } else {
    say(fmt::format("resuming {}: {} of {} questions already have their line; asking the other {}", path.string(),
                    questions.size() - to_ask.size(), questions.size(), to_ask.size()));
  }
  return std::move(resumed->file);
}

// The summary on standard error and in --summary-json, and the exit status.
int finish(const BatchOptions& batch, const docs::BatchSummary& summary, std::FILE* out, std::FILE* summary_file) {
  fmt::print(stderr, "zorv-docs: {}", docs::summary_text(summary));
  int status = kExitAnswered;
  if (summary_file) {
    const std::string text = pretty(docs::write_json(summary)) + "\n";
    if (std::fputs(text.c_str(), summary_file) < 0 || std::fflush(summary_file) != 0) {
      say(fmt::format("writing {} failed: {}", batch.summary_json->string(), std::strerror(errno)));
      status = kExitRunFailed;
    }
  }
  if (std::ferror(out) != 0) {
    say(fmt::format("writing the output lines failed{}", batch.out ? " to " + batch.out->string() : ""));
    status = kExitRunFailed;
  }
  if (summary.interrupted) {
    say("interrupted");
    return kExitInterrupted;
  }
  if (summary.failed > 0) status = kExitRunFailed;
  if (batch.min_right && summary.right < *batch.min_right) {
    say(fmt::format("{} right answer{}, fewer than --min-right {}", summary.right, summary.right == 1 ? "" : "s",
                    *batch.min_right));
    status = kExitRunFailed;
  }
  return status;
}

}  // namespace

int run_batch(const CliOptions& options, std::atomic<bool>& interrupt) {
  const BatchOptions& batch = *options.batch;
  auto read = read_questions(batch.file);
  if (!read) {
    say(read.error().describe());
    return kExitUsage;
  }
  const std::vector<BatchQuestion>& questions = read->questions;
  if (questions.empty()) {
    say(fmt::format("{} holds no questions", batch.file.string()));
    return kExitUsage;
  }
  const bool any_expect = std::ranges::any_of(questions, [](const BatchQuestion& q) { return q.expect.has_value(); });
  if (batch.min_right.value_or(0) > 0 && !any_expect) {
    say("--min-right needs questions with \"expect\" to check their answers against");
    return kExitUsage;
  }

  // What every question would fail on alike is reported once, before any runs.
  auto config = docs::DocsConfig::from_options(options.docs, options.config);
  if (!config) {
    say(config.error().describe());
    return kExitRunFailed;
  }
  if (auto root = docs::check_docs_root(*config); !root) {
    say(root.error().describe());
    return kExitRunFailed;
  }
  OutputFile out_file;
  OutputFile summary_file;
  std::vector<BatchQuestion> to_ask = questions;
  docs::BatchTally earlier;
  if (batch.resume) {
    auto resumed = resume(*batch.out, questions, to_ask, earlier);
    if (!resumed) return kExitUsage;
    out_file = std::move(*resumed);
  }
  for (auto [path, file] : {std::pair{&batch.out, &out_file}, std::pair{&batch.summary_json, &summary_file}}) {
    if (!*path || *file) continue;
    auto opened = open_for_writing(**path);
    if (!opened) {
      say(opened.error().describe());
      return kExitUsage;
    }
    *file = std::move(*opened);
  }
  std::FILE* out = out_file ? out_file.get() : stdout;
  // Output lines and the bar on the same screen: the bar steps aside for each line.
  const bool lines_to_terminal = !out_file && ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;

  const auto started = Clock::now();
  const std::size_t workers = std::min(batch.jobs, to_ask.size());
  Outcome outcome = run_all(to_ask, *config, workers, out, lines_to_terminal, interrupt, started, std::move(earlier));
  const docs::BatchSummary summary =
      outcome.whole.summary(questions.size(), read->skipped, batch.jobs, since(started), outcome.interrupted);
  return finish(batch, summary, out, summary_file.get());
}

}  // namespace zorv::cli
