#include "app/run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "app/prompts.hpp"
#include "base/text.hpp"
#include "host/display/stdout_frontend.hpp"
#include "host/engine_builder.hpp"
#include "providers/openai_adapter.hpp"
#include "tools/capabilities.hpp"

namespace zorv::docs {

namespace {

// The run has one adapter. Routing may still pick the small or big tier (after a failed tool
// call, for some questions, under context pressure, for every compaction); those tiers are
// served by the same adapter so that such a turn does not fail for want of a model.
const core::ModelSelector kDocsModel = core::ModelSelector::named("docs");
const core::ModelSelector kSmallTier = core::ModelSelector::named("small");
const core::ModelSelector kBigTier = core::ModelSelector::named("big");

// The whole run, written once more after its end; unlike a checkpoint, a failure here fails the
// run, since the caller asked for the file.
Result<void> save_final_trace(const host::Engine& engine, const std::filesystem::path& path) {
  auto trace = engine.trace();
  if (!trace) return fail("the run was not recorded");
  auto saved = trace->save_atomic(path);
  if (!saved) return fail("saving the trace to " + path.string() + ": " + saved.error().message());
  return {};
}

std::chrono::milliseconds whole_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

std::shared_ptr<providers::OpenAiAdapter> make_adapter(const DocsConfig& config) {
  const providers::Timeouts timeouts{whole_ms(config.connect_timeout_s), whole_ms(config.stall_timeout_s)};
  return std::make_shared<providers::OpenAiAdapter>(providers::OpenAiAdapter(config.api_key, config.model)
                                                        .with_base_url(config.base_url)
                                                        .with_default_params(config.sampling)
                                                        .with_timeouts(timeouts));
}

std::optional<std::string> cap_setting(std::optional<host::Cap> cap) {
  if (!cap) return std::nullopt;
  return std::string(*cap == host::Cap::Cost ? kCapMaxCostUsd : kCapMaxModelCalls);
}

// The caps of a run: its model-call cap, its cost cap with the run's prices, and the note that
// asks for the answer at a cap.
host::CallLimits call_limits(const DocsConfig& config) {
  return host::CallLimits{config.max_model_calls,
                          config.max_cost_usd,
                          {config.input_usd_per_m_tokens, config.output_usd_per_m_tokens},
                          std::string(kLastCallNote)};
}

// The failure of a run that a cap stopped and whose last call gave no answer: which cap, and how
// many model calls were made.
Error capped_run_error(const host::CallBudget& budget, Error cause) {
  return std::move(cause).context(
      fmt::format("the run stopped at {} after {} model calls, and its last call, which asked for the answer without "
                  "tools, gave none",
                  budget.describe_cap(), budget.calls()));
}

}  // namespace

std::unique_ptr<host::Engine> build_run_engine(const DocsRoot& root, std::shared_ptr<host::ModelAdapter> adapter,
                                               const DocsConfig& config, RunEnvironment environment) {
  host::EngineBuilder builder =
      host::Engine::builder()
          .model(kDocsModel, adapter)
          .default_model(kDocsModel)
          .model(kSmallTier, adapter)
          .model(kBigTier, adapter)
          .system_prompt(std::string(kSystemPrompt))
          .sampling(config.sampling)
          .call_limits(call_limits(config))
          .policy(std::make_shared<host::AllowAll>())
          .frontend(environment.frontend ? std::move(environment.frontend) : std::make_unique<SilentFrontend>())
          .runtime(std::move(environment.runtime));
  if (environment.interrupter) builder = std::move(builder).interrupter(std::move(environment.interrupter));
  // A recorded run is written whenever the brain asks for a checkpoint (each hook, the final
  // answer), so the file holds the run up to its last checkpoint even if the process dies.
  if (environment.trace_path) {
    builder = std::move(builder).record(true).checkpoint(*environment.trace_path, host::cadence::OnCommand{});
  }
  for (auto& tool : docs_tools(root)) builder = std::move(builder).capability(std::move(tool));
  return std::move(builder).build();
}

Result<void> check_docs_root(const DocsConfig& config) {
  auto root = DocsRoot::make(config.root);
  if (!root) return std::unexpected(std::move(root.error()));
  return {};
}

std::unique_ptr<host::Frontend> transcript_frontend() { return std::make_unique<host::StdoutFrontend>(); }

Result<DocsAnswer> answer_question(DocsConfig config, std::string_view question, RunEnvironment environment) {
  if (trim_space(question).empty()) return fail("question cannot be empty");
  auto root = DocsRoot::make(config.root);
  if (!root) return std::unexpected(std::move(root.error()));

  const auto trace_path = environment.trace_path;
  auto engine = build_run_engine(*root, make_adapter(config), config, std::move(environment));
  const auto started = std::chrono::steady_clock::now();
  engine->user_turn(user_prompt(question));
  engine->session_end();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // The trace is kept whether or not the run found an answer: a failed run is when it is read.
  auto saved = trace_path ? save_final_trace(*engine, *trace_path) : Result<void>{};
  auto answer = build_answer(engine->brain().state().log(), config, elapsed);
  const host::CallBudget& budget = engine->call_budget();
  if (!answer) {
    Error error = std::move(answer.error()).context("building JSON answer from Zorv session");
    return std::unexpected(budget.cap() ? capped_run_error(budget, std::move(error)) : std::move(error));
  }
  if (!saved) return std::unexpected(std::move(saved.error()));
  answer->metadata.cap_reached = cap_setting(budget.cap());
  return answer;
}

Result<DocsAnswer> answer_on_own_runtime(DocsConfig config, std::string_view question, RunEnvironment environment) {
  auto runtime = std::make_shared<host::Runtime>();
  environment.runtime = runtime;
  auto answer = answer_question(std::move(config), question, std::move(environment));
  runtime->shutdown();
  return answer;
}

}  // namespace zorv::docs
