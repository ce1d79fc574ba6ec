#include "host/engine_builder.hpp"

#include <chrono>

#include "core/policy/routing_policy.hpp"
#include "core/policy/static_policy.hpp"
#include "core/wire/policy_document.hpp"
#include "host/stdout_frontend.hpp"
#include "replay/replay.hpp"

namespace zorv::host {

std::uint64_t system_clock_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

EngineBuilder EngineBuilder::model(core::ModelSelector selector, std::shared_ptr<ModelAdapter> adapter) && {
  if (!models_.contains(selector) && selector_is_default()) selector_ = selector;
  models_.register_adapter(std::move(selector), std::move(adapter));
  return std::move(*this);
}

EngineBuilder EngineBuilder::default_model(core::ModelSelector selector) && {
  selector_ = std::move(selector);
  return std::move(*this);
}

bool EngineBuilder::selector_is_default() const { return selector_ == core::ModelSelector::named("medium"); }

EngineBuilder EngineBuilder::capability(std::shared_ptr<Capability> capability) && {
  caps_.register_capability(std::move(capability));
  return std::move(*this);
}

EngineBuilder EngineBuilder::policy(std::shared_ptr<Policy> policy) && {
  policy_ = std::move(policy);
  return std::move(*this);
}

EngineBuilder EngineBuilder::frontend(std::unique_ptr<Frontend> frontend) && {
  frontend_ = std::move(frontend);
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
  clock_ = std::move(clock);
  return std::move(*this);
}

EngineBuilder EngineBuilder::record(bool record) && {
  record_ = record;
  return std::move(*this);
}

EngineBuilder EngineBuilder::checkpoint(std::filesystem::path path, CheckpointCadence cadence) && {
  checkpoint_path_ = std::move(path);
  checkpoint_cadence_ = cadence;
  return std::move(*this);
}

EngineBuilder EngineBuilder::crash_resume_policy(CrashResumePolicy policy) && {
  crash_resume_ = policy;
  return std::move(*this);
}

EngineBuilder EngineBuilder::compaction(TraceCompaction compaction) && {
  compaction_ = compaction;
  return std::move(*this);
}

EngineBuilder EngineBuilder::resume(replay::Trace trace) && {
  resume_ = std::move(trace);
  return std::move(*this);
}

EngineBuilder EngineBuilder::runtime(std::shared_ptr<Runtime> runtime) && {
  runtime_ = std::move(runtime);
  return std::move(*this);
}

EngineBuilder EngineBuilder::interrupter(std::shared_ptr<Interrupter> interrupter) && {
  interrupter_ = std::move(interrupter);
  return std::move(*this);
}

EngineBuilder EngineBuilder::call_limits(CallLimits limits) && {
  call_limits_ = std::move(limits);
  return std::move(*this);
}

core::StaticPolicy EngineBuilder::base_policy() const {
  std::vector<core::ToolSchema> tools = caps_.schemas();
  for (const auto& [schema, seed] : agents_) tools.push_back(schema);
  core::StaticPolicy policy = core::StaticPolicy{}
                                  .with_model(selector_)
                                  .with_tools(std::move(tools))
                                  .with_permissioned(caps_.permissioned_names())
                                  .with_background(caps_.background_names())
                                  .with_skills(skills_)
                                  .with_params(sampling_);
  for (const auto& [schema, seed] : agents_) policy = std::move(policy).with_agent(schema.name, seed);
  if (system_prompt_) policy = std::move(policy).with_system_prompt(*system_prompt_);
  return policy;
}

EngineBuilder::BrainSetup EngineBuilder::fresh_brain() const {
  auto routing = std::make_unique<core::RoutingPolicy>(base_policy());
  std::optional<Json> policy_config;
  std::optional<Recorder> recorder;
  if (record_) {
    policy_config = to_dynamic(core::write_json(*routing));
    recorder.emplace();
  }
  return BrainSetup{core::Brain(std::move(routing)), std::move(recorder), std::move(policy_config)};
}

EngineBuilder::BrainSetup EngineBuilder::resumed_brain(replay::Trace trace, const Clock& clock) const {
  core::Brain brain(replay::policy_from_trace(trace));
  // The replayed commands were carried out by the run that recorded them.
  (void)replay::drive(brain, trace.events);
  Recorder recorder = Recorder::seed(std::move(trace.events), trace.meta.created_at);
  reconcile_crashed_ops(brain, recorder, crash_resume_, clock);
  return BrainSetup{std::move(brain), std::move(recorder), std::move(trace.policy)};
}

std::unique_ptr<Engine> EngineBuilder::build() && {
  Clock clock = clock_ ? std::move(clock_) : Clock(system_clock_millis);
  BrainSetup setup = resume_ ? resumed_brain(std::move(*resume_), clock) : fresh_brain();
  Engine::Parts parts{
      std::move(setup.brain),
      std::move(models_),
      std::move(caps_),
      policy_ ? std::move(policy_) : std::make_shared<AllowAll>(),
      frontend_ ? std::move(frontend_) : std::make_unique<StdoutFrontend>(),
      std::move(clock),
      runtime_ ? std::move(runtime_) : std::make_shared<Runtime>(),
      std::move(checkpoint_path_),
      checkpoint_cadence_,
      compaction_,
      std::move(setup.policy_config),
      std::move(selector_),
      std::move(setup.recorder),
      std::move(call_limits_),
  };
  auto engine = std::unique_ptr<Engine>(new Engine(std::move(parts)));
  if (interrupter_) interrupter_->attach(engine->tx_);
  return engine;
}

}  // namespace zorv::host
