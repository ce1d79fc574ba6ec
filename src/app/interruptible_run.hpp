#pragma once
// One question run to its end on a thread of its own while the calling thread watches for an
// interrupt: the run the program and the Python module share. Each shell says how it notices an
// interrupt (a flag its signal handler raises, Python's own signal check); the run knows nothing
// of signals.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/answer.hpp"
#include "app/config.hpp"
#include "base/error.hpp"
#include "host/display/frontend.hpp"
#include "host/tasks/interrupter.hpp"

namespace zorv::docs {

// How the calling thread watches a run: every `poll` until the run ends it asks `requested`, and
// a true answer aborts the run. `requested` is called on the calling thread only, so it may take
// what that thread may take (the Python interpreter's lock, say). Once it has answered true it is
// not asked again: the run is ending.
struct InterruptWatch {
  std::chrono::milliseconds poll{100};
  std::function<bool()> requested;
};

// What a watched run ended with. When `interrupted`, the watch asked for the abort before the run
// ended and `answer` is what the aborted run returned.
struct WatchedAnswer {
  Result<DocsAnswer> answer;
  bool interrupted = false;
};

// A question as a shell asks it: the configuration is made from `docs` and `options` on the run's
// thread, so its checks are interruptible too.
struct QuestionRun {
  std::filesystem::path docs;
  DocsConfigOptions options;
  std::string question;
  std::unique_ptr<host::Frontend> frontend;    // silent when null
  std::optional<std::filesystem::path> trace;  // record the run and checkpoint it here
};

// Makes the configuration and answers the question on a runtime of its own (every task stopped
// and joined before it returns), on a thread of its own, under `watch`.
WatchedAnswer answer_interruptibly(QuestionRun run, const InterruptWatch& watch);

// The watch around any run that honours an interrupter: `run` goes on a thread of its own, which
// is joined before this returns, however it ends. An exception thrown by `run` or by the watch
// reaches the caller (a failing watch aborts the run first).
using InterruptibleRun = std::function<Result<DocsAnswer>(std::shared_ptr<host::Interrupter>)>;
WatchedAnswer run_interruptibly(const InterruptibleRun& run, const InterruptWatch& watch);

}  // namespace zorv::docs
