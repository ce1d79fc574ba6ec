// zorv-docs: answers a question from a documentation directory, as the Python function does; with
// --batch, every question of a file (cli/batch_run.hpp).
//
// Exit status: 0 when the run answered, 1 when it failed (the error on standard error), 2 for a
// command line that cannot be used, 130 when interrupted with Ctrl-C.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <variant>

#include "app/run.hpp"
#include "cli/batch_run.hpp"
#include "cli/cli_options.hpp"
#include "cli/run_report.hpp"
#include "host/interrupter.hpp"
#include "host/runtime.hpp"
#include "host/stdout_frontend.hpp"

namespace {

using zorv::cli::CliOptions;

std::atomic<bool> g_interrupted = false;

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

zorv::Result<zorv::docs::DocsAnswer> run(const CliOptions& options, std::shared_ptr<zorv::host::Interrupter> interrupter) {
  auto config = zorv::docs::DocsConfig::from_options(options.docs, options.config);
  if (!config) return std::unexpected(std::move(config.error()));
  std::unique_ptr<zorv::host::Frontend> frontend;
  if (options.json) {
    frontend = std::make_unique<zorv::docs::JsonFrontend>();
  } else {
    frontend = std::make_unique<zorv::host::StdoutFrontend>();
  }
  return zorv::docs::answer_on_own_runtime(std::move(*config), options.question,
                                           {nullptr, std::move(frontend), std::move(interrupter), options.trace});
}

// The run goes on a thread of its own; this thread turns Ctrl-C into an abort of the run, which
// stops and joins every task before the run returns.
zorv::Result<zorv::docs::DocsAnswer> run_watching_interrupts(const CliOptions& options, bool& interrupted) {
  constexpr auto kPoll = std::chrono::milliseconds(50);
  auto interrupter = std::make_shared<zorv::host::Interrupter>();
  std::signal(SIGINT, on_interrupt);
  std::promise<zorv::Result<zorv::docs::DocsAnswer>> promise;
  auto future = promise.get_future();
  std::thread runner([&] { promise.set_value(run(options, interrupter)); });
  while (future.wait_for(kPoll) != std::future_status::ready) {
    if (g_interrupted.exchange(false)) {
      interrupted = true;
      interrupter->interrupt();
    }
  }
  runner.join();
  std::signal(SIGINT, SIG_DFL);
  return future.get();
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

  bool interrupted = false;
  auto answer = run_watching_interrupts(options, interrupted);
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
  return zorv::cli::kExitAnswered;
}
