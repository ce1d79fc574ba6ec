// zorv-docs: answers a question from a documentation directory, as the Python function does; with
// --batch, every question of a file (cli/batch_run.hpp).
//
// Exit status: 0 when the run answered, 1 when it failed (the error on standard error), 2 for a
// command line that cannot be used, 130 when interrupted with Ctrl-C.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <variant>

#include "app/interruptible_run.hpp"
#include "app/run.hpp"
#include "cli/batch_run.hpp"
#include "cli/options.hpp"
#include "cli/run_report.hpp"

namespace {

using zorv::cli::CliOptions;

std::atomic<bool> g_interrupted = false;

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// The question answered while Ctrl-C is turned into an abort of the run, which stops and joins
// every task before the run returns.
zorv::docs::WatchedAnswer answer_watching_interrupts(const CliOptions& options) {
  constexpr auto kPoll = std::chrono::milliseconds(50);
  zorv::docs::QuestionRun run{options.docs, options.config, options.question, nullptr, options.trace};
  if (options.json) {
    run.frontend = std::make_unique<zorv::docs::SilentFrontend>();
  } else {
    run.frontend = zorv::docs::transcript_frontend();
  }
  std::signal(SIGINT, on_interrupt);
  auto outcome =
      zorv::docs::answer_interruptibly(std::move(run), {kPoll, [] { return g_interrupted.exchange(false); }});
  std::signal(SIGINT, SIG_DFL);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = zorv::cli::parse_command_line(argc, argv);
  if (auto* early = std::get_if<zorv::cli::EarlyExit>(&parsed)) {
    std::fputs(early->text.c_str(), early->status == zorv::cli::kExitAnswered ? stdout : stderr);
    return early->status;
  }
  const auto& options = std::get<CliOptions>(parsed);
  if (options.batch) {
    std::signal(SIGINT, on_interrupt);
    return zorv::cli::run_batch(options, g_interrupted);
  }

  auto [answer, interrupted] = answer_watching_interrupts(options);
  std::fflush(stdout);
  if (interrupted) {
    std::fputs("zorv-docs: interrupted\n", stderr);
    return zorv::cli::kExitInterrupted;
  }
  if (!answer) {
    std::fprintf(stderr, "zorv-docs: %s\n", answer.error().describe().c_str());
    return zorv::cli::kExitRunFailed;
  }
  const std::string text = options.json ? zorv::cli::answer_json(*answer) : zorv::cli::answer_report(*answer);
  std::fputs(text.c_str(), stdout);
  if (options.json) std::fputs(zorv::cli::cap_line(answer->metadata).c_str(), stderr);
  return zorv::cli::kExitAnswered;
}
