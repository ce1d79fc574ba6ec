#pragma once
// One question about one documentation directory, answered by one agent run.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/answer.hpp"
#include "app/config.hpp"
#include "base/error.hpp"
#include "core/model.hpp"
#include "host/display/frontend.hpp"
#include "host/engine.hpp"
#include "host/registries/model.hpp"
#include "host/tasks/interrupter.hpp"
#include "host/tasks/runtime.hpp"
#include "tools/confinement/docs_root.hpp"

namespace zorv::docs {

// Shows nothing: a run's only output is its answer.
class SilentFrontend final : public host::Frontend {};

// Where a run is hosted and who watches it.
struct RunEnvironment {
  std::shared_ptr<host::Runtime> runtime;           // the run's tasks run here
  std::unique_ptr<host::Frontend> frontend;         // silent when not given
  std::shared_ptr<host::Interrupter> interrupter;   // lets a caller abort the run; optional
  std::optional<std::filesystem::path> trace_path;  // record the run and checkpoint it here
};

// The engine of a run: the adapter as the default model (and as the small and big tiers), the
// system prompt, the configuration's sampling settings and call caps, every permission allowed,
// and the seven docs tools.
std::unique_ptr<host::Engine> build_run_engine(const DocsRoot& root, std::shared_ptr<host::ModelAdapter> adapter,
                                               const DocsConfig& config, RunEnvironment environment);

// Opens the configuration's docs root as a run would, and closes it again: its error is the one
// every run with this configuration would fail with.
Result<void> check_docs_root(const DocsConfig& config);

// The live transcript of a run on standard output, as the program shows it.
std::unique_ptr<host::Frontend> transcript_frontend();

// Runs the question as one user turn of a fresh engine and reads the answer from its log. A run
// that a cap stopped says so in its metadata, or, without an answer, in its error.
Result<DocsAnswer> answer_question(DocsConfig config, std::string_view question, RunEnvironment environment);

// The same run on a runtime of its own, which is shut down (every task stopped and joined) before
// it returns: one question as the Python function and the program run it. `environment.runtime`
// is ignored.
Result<DocsAnswer> answer_on_own_runtime(DocsConfig config, std::string_view question, RunEnvironment environment);

}  // namespace zorv::docs
