/*
 * Gathers an engine's settings through setters that take the builder as an rvalue and move it on,
 * then turns them into an Engine at build(). The brain is made in one of two ways. It can be
 * fresh, from a routing policy over a static policy built from the registered capabilities, agent
 * tools, skills, sampling and prompt. Or it can come from a saved trace whose events are replayed
 * and whose open operations are reconciled. build() fills the clock first, because resuming needs
 * it, then the other defaults, and attaches the interrupter to the new engine's sender last.
 */
#include "host/engine_builder.hpp"

#include <chrono>

#include "core/policy/document.hpp"
#include "core/policy/routing.hpp"
#include "core/policy/static.hpp"
#include "host/display/stdout_frontend.hpp"
#include "replay/driver.hpp"

namespace zorv::host {

// Declared with the engine; defined here, so the engine does not include its builder.
EngineBuilder Engine::builder() { return EngineBuilder(); }

EngineBuilder EngineBuilder::model(core::ModelSelector selector, std::shared_ptr<ModelAdapter> adapter) && {
  // The check runs before registering, which would make the selector known. With model("big", a)
  // then model("small", b), the default becomes "big" and stays so, since it is no longer
  // "medium".
  if (!parts_.models.contains(selector) && selector_is_default()) parts_.default_model = selector;
  parts_.models.register_adapter(std::move(selector), std::move(adapter));
  return std::move(*this);
}

EngineBuilder EngineBuilder::default_model(core::ModelSelector selector) && {
  parts_.default_model = std::move(selector);
  return std::move(*this);
}

// Compares by value, so an explicit default_model("medium") still lets the next new adapter's
// selector replace it.
bool EngineBuilder::selector_is_default() const { return parts_.default_model == core::ModelSelector::named("medium"); }

EngineBuilder EngineBuilder::capability(std::shared_ptr<Capability> capability) && {
  parts_.caps.register_capability(std::move(capability));
  return std::move(*this);
}

EngineBuilder EngineBuilder::policy(std::shared_ptr<Policy> policy) && {
  parts_.policy = std::move(policy);
  return std::move(*this);
}

EngineBuilder EngineBuilder::frontend(std::unique_ptr<Frontend> frontend) && {
  parts_.frontend = std::move(frontend);
  return std::move(*this);
}

EngineBuilder EngineBuilder::system_prompt(std::string prompt) && {
  system_prompt_ = std::move(prompt);
  return std::move(*this);
}

EngineBuilder EngineBuilder::sampling(core::SamplingParams params) && {
  sampling_ = params;
  return std::move(*this);
}

EngineBuilder EngineBuilder::agent(core::ToolSchema schema, core::AgentSeed seed) && {
  agents_.emplace_back(std::move(schema), seed);
  return std::move(*this);
}

EngineBuilder EngineBuilder::skills(std::vector<core::SkillDescriptor> skills) && {
  skills_ = std::move(skills);
  return std::move(*this);
}

EngineBuilder EngineBuilder::clock(Clock clock) && {
  parts_.clock = std::move(clock);
  return std::move(*this);
}

EngineBuilder EngineBuilder::record(bool record) && {
  record_ = record;
  return std::move(*this);
}

EngineBuilder EngineBuilder::checkpoint(std::filesystem::path path, CheckpointCadence cadence) && {
  parts_.checkpoint_path = std::move(path);
  parts_.checkpoint_cadence = cadence;
  return std::move(*this);
}

EngineBuilder EngineBuilder::crash_resume_policy(CrashResumePolicy policy) && {
  crash_resume_ = policy;
  return std::move(*this);
}

EngineBuilder EngineBuilder::compaction(TraceCompaction compaction) && {
  parts_.compaction = compaction;
  return std::move(*this);
}

EngineBuilder EngineBuilder::resume(replay::Trace trace) && {
  resume_ = std::move(trace);
  return std::move(*this);
}

EngineBuilder EngineBuilder::runtime(std::shared_ptr<Runtime> runtime) && {
  parts_.runtime = std::move(runtime);
  return std::move(*this);
}

EngineBuilder EngineBuilder::interrupter(std::shared_ptr<Interrupter> interrupter) && {
  interrupter_ = std::move(interrupter);
  return std::move(*this);
}

EngineBuilder EngineBuilder::call_limits(CallLimits limits) && {
  parts_.budget = CallBudget(std::move(limits));
  return std::move(*this);
}

core::StaticPolicy EngineBuilder::base_policy() const {
  std::vector<core::ToolSchema> tools = parts_.caps.schemas();
  // Agent tools follow the capability schemas in the model's tool list; each agent's name is then
  // mapped to its seed.
  for (const auto& [schema, seed] : agents_) tools.push_back(schema);
  core::StaticPolicy policy = core::StaticPolicy{}
                                  .with_model(parts_.default_model)
                                  .with_tools(std::move(tools))
                                  .with_permissioned(parts_.caps.permissioned_names())
                                  .with_background(parts_.caps.background_names())
                                  .with_skills(skills_)
                                  .with_params(sampling_);
  for (const auto& [schema, seed] : agents_) policy = std::move(policy).with_agent(schema.name, seed);
  if (system_prompt_) policy = std::move(policy).with_system_prompt(*system_prompt_);
  return policy;
}

BrainSetup EngineBuilder::fresh_brain() const {
  auto routing = std::make_unique<core::RoutingPolicy>(base_policy());
  std::optional<Json> policy_config;
  std::optional<Recorder> recorder;
  // The policy document is written only when recording, since only a trace carries it; the
  // recorder starts empty.
  if (record_) {
    policy_config = to_dynamic(core::write_json(*routing));
    recorder.emplace();
  }
  return BrainSetup{core::Brain(std::move(routing)), std::move(recorder), std::move(policy_config)};
}

BrainSetup EngineBuilder::resumed_brain(replay::Trace trace, const Clock& clock) const {
  core::Brain brain(replay::policy_from_trace(trace));
  // The replayed commands were carried out by the run that recorded them.
  (void)replay::drive(brain, trace.events);
  // A resumed engine always records, whatever record() was set to: the recorder starts from the
  // trace's events and creation time, so later events extend the same trace.
  Recorder recorder = Recorder::seed(std::move(trace.events), trace.meta.created_at);
  // Runs after the replay, on the brain's rebuilt state, with the chosen crash policy and the
  // engine's clock.
  reconcile_crashed_ops(brain, recorder, crash_resume_, clock);
  return BrainSetup{std::move(brain), std::move(recorder), std::move(trace.policy)};
}

std::unique_ptr<Engine> EngineBuilder::build() && {
  // The clock is defaulted before the brain is set up because resumed_brain takes it.
  if (!parts_.clock) parts_.clock = Clock(system_clock_millis);
  BrainSetup setup = resume_ ? resumed_brain(std::move(*resume_), parts_.clock) : fresh_brain();
  if (!parts_.policy) parts_.policy = std::make_shared<AllowAll>();
  if (!parts_.frontend) parts_.frontend = std::make_unique<StdoutFrontend>();
  if (!parts_.runtime) parts_.runtime = std::make_shared<Runtime>();
  // Made with new since the engine's constructors are private and open to this builder as its
  // friend.
  auto engine = std::unique_ptr<Engine>(new Engine(std::move(parts_), std::move(setup)));
  // Attached only after construction, when the engine's sender exists.
  if (interrupter_) interrupter_->attach(engine->tx_);
  return engine;
}

}  // namespace zorv::host
