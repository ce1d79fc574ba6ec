// The interruptible run: the watch on the calling thread, the run on a thread of its own, and
// what reaches the caller when either ends the run or fails.
#include "app/interruptible_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "fixture.hpp"
#include "scripted_server.hpp"

namespace zorv::docs {
namespace {

using namespace std::chrono_literals;
using providers::testing::ScriptedServer;
using providers::testing::silent;

// A run that ends only when it is interrupted (or after ten seconds, so a broken watch fails the
// test instead of hanging it).
Result<DocsAnswer> until_interrupted(const std::shared_ptr<host::Interrupter>& interrupter) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!interrupter->interrupted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!interrupter->interrupted()) return std::unexpected(Error("never interrupted"));
  return std::unexpected(Error("aborted"));
}

// The watch answers true on its `abort_on`th question (0: never) and counts the questions.
struct CountingWatch {
  int abort_on = 0;
  std::atomic<int> asked = 0;
  InterruptWatch watch() {
    return {1ms, [this] { return ++asked == abort_on; }};
  }
};

TEST(RunInterruptibly, ARunThatEndsByItselfIsNotInterrupted) {
  CountingWatch counting;
  const auto outcome = run_interruptibly(
      [](const std::shared_ptr<host::Interrupter>&) -> Result<DocsAnswer> {
        DocsAnswer answer;
        answer.answer = "Port 7000.";
        return answer;
      },
      counting.watch());
  EXPECT_FALSE(outcome.interrupted);
  ASSERT_TRUE(outcome.answer.has_value());
  EXPECT_EQ(outcome.answer->answer, "Port 7000.");
}

TEST(RunInterruptibly, TheWatchAbortsTheRunAndIsNotAskedAgain) {
  CountingWatch counting{.abort_on = 3};
  const auto outcome = run_interruptibly(until_interrupted, counting.watch());
  EXPECT_TRUE(outcome.interrupted);
  ASSERT_FALSE(outcome.answer.has_value());
  EXPECT_EQ(outcome.answer.error().message(), "aborted");
  EXPECT_EQ(counting.asked.load(), 3);
}

TEST(RunInterruptibly, AnExceptionOfTheRunReachesTheCaller) {
  CountingWatch counting;
  EXPECT_THROW(
      run_interruptibly(
          [](const std::shared_ptr<host::Interrupter>&) -> Result<DocsAnswer> { throw std::runtime_error("broken"); },
          counting.watch()),
      std::runtime_error);
}

TEST(RunInterruptibly, AFailingWatchAbortsTheRunBeforeItsFailureGoesOn) {
  std::atomic<bool> ended_by_interrupt = false;
  const InterruptWatch failing{1ms, []() -> bool { throw std::runtime_error("watch failed"); }};
  EXPECT_THROW(run_interruptibly(
                   [&](const std::shared_ptr<host::Interrupter>& interrupter) {
                     auto answer = until_interrupted(interrupter);
                     ended_by_interrupt = interrupter->interrupted();
                     return answer;
                   },
                   failing),
               std::runtime_error);
  // Set only once the run has ended: the thread was joined before the failure went on.
  EXPECT_TRUE(ended_by_interrupt.load());
}

QuestionRun question_about(const std::filesystem::path& docs, const std::string& base_url) {
  QuestionRun run;
  run.docs = docs;
  run.options.api_key = "test-key";
  run.options.base_url = base_url;
  run.options.model = "test/model";
  run.question = "How do I install it?";
  return run;
}

TEST(AnswerInterruptibly, AConfigurationThatCannotBeMadeIsTheRunsFailure) {
  CountingWatch counting;
  auto run = question_about("/nonexistent", "http://127.0.0.1:9");
  run.options.max_cost_usd = 1.0;
  run.options.input_usd_per_m_tokens = 0.0;
  run.options.output_usd_per_m_tokens = 0.0;
  const auto outcome = answer_interruptibly(std::move(run), counting.watch());
  EXPECT_FALSE(outcome.interrupted);
  ASSERT_FALSE(outcome.answer.has_value());
  EXPECT_NE(outcome.answer.error().describe().find("a cost cap needs a token price above 0"), std::string::npos)
      << outcome.answer.error().describe();
}

TEST(AnswerInterruptibly, AnInterruptEndsARunWaitingOnASilentEndpoint) {
  testing::TempDir dir;
  dir.write("docs/guide/install.md", "# Install\n\nRun setup.\n");
  ScriptedServer server;
  server.push(silent());
  std::atomic<bool> abort = false;
  const InterruptWatch watch{1ms, [&] { return abort.load(); }};
  std::thread interrupter([&] {
    server.wait_for_requests(1, 10s);
    abort = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = answer_interruptibly(question_about(dir.path() / "docs", server.base_url()), watch);
  interrupter.join();
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_FALSE(outcome.answer.has_value());
  // The stall timeout is five minutes away: only the interrupt can have ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

}  // namespace
}  // namespace zorv::docs
