#include "app/interruptible_run.hpp"

#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "app/run.hpp"

namespace zorv::docs {

WatchedAnswer run_interruptibly(const InterruptibleRun& run, const InterruptWatch& watch) {
  auto interrupter = std::make_shared<host::Interrupter>();
  std::promise<Result<DocsAnswer>> promise;
  auto future = promise.get_future();
  // An exception leaving a thread would end the process; it is handed to the caller instead.
  std::thread runner([&] {
    try {
      promise.set_value(run(interrupter));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  bool interrupted = false;
  try {
    while (!interrupted && future.wait_for(watch.poll) != std::future_status::ready) {
      if (watch.requested()) {
        interrupted = true;
        interrupter->interrupt();
      }
    }
  } catch (...) {
    // A watch that fails cannot tell an interrupt any more: the run is aborted rather than left
    // running unwatched, and the thread is joined before the failure goes on.
    interrupter->interrupt();
    runner.join();
    throw;
  }
  runner.join();
  return {future.get(), interrupted};
}

WatchedAnswer answer_interruptibly(QuestionRun question_run, const InterruptWatch& watch) {
  return run_interruptibly(
      [&](std::shared_ptr<host::Interrupter> interrupter) -> Result<DocsAnswer> {
        auto config = DocsConfig::from_options(std::move(question_run.docs), std::move(question_run.options));
        if (!config) return std::unexpected(std::move(config.error()));
        return answer_on_own_runtime(
            std::move(*config), question_run.question,
            {nullptr, std::move(question_run.frontend), std::move(interrupter), std::move(question_run.trace)});
      },
      watch);
}

}  // namespace zorv::docs
