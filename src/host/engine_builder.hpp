#pragma once
// Collects what an engine needs and assembles it. Every operation takes the builder by value and
// returns it, so calls chain.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model.hpp"
#include "core/policy/static.hpp"
#include "core/policy/turn.hpp"
#include "host/display/frontend.hpp"
#include "host/engine.hpp"
#include "host/engine_config.hpp"
#include "host/engine_parts.hpp"
#include "host/recorder.hpp"
#include "host/registries/capability.hpp"
#include "host/registries/model.hpp"
#include "host/registries/policy.hpp"
#include "host/tasks/interrupter.hpp"
#include "host/tasks/runtime.hpp"
#include "replay/trace.hpp"

namespace zorv::host {

class EngineBuilder {
 public:
  // Registers the adapter. The first adapter under a new selector becomes the default model
  // while the default is still "medium".
  EngineBuilder model(core::ModelSelector selector, std::shared_ptr<ModelAdapter> adapter) &&;
  EngineBuilder default_model(core::ModelSelector selector) &&;
  bool selector_is_default() const;

  EngineBuilder capability(std::shared_ptr<Capability> capability) &&;
  EngineBuilder policy(std::shared_ptr<Policy> policy) &&;
  EngineBuilder frontend(std::unique_ptr<Frontend> frontend) &&;
  EngineBuilder system_prompt(std::string prompt) &&;
  EngineBuilder sampling(core::SamplingParams params) &&;
  // Adds a child-agent tool: the schema shown to the model and how the child's log is seeded.
  EngineBuilder agent(core::ToolSchema schema, core::AgentSeed seed) &&;
  EngineBuilder skills(std::vector<core::SkillDescriptor> skills) &&;
  EngineBuilder clock(Clock clock) &&;
  EngineBuilder record(bool record) &&;
  EngineBuilder checkpoint(std::filesystem::path path, CheckpointCadence cadence) &&;
  EngineBuilder crash_resume_policy(CrashResumePolicy policy) &&;
  EngineBuilder compaction(TraceCompaction compaction) &&;
  // Builds the engine from a saved run instead: the trace's policy, its events replayed into the
  // brain, a recording that goes on from them, and every operation left in flight cancelled.
  EngineBuilder resume(replay::Trace trace) &&;
  // The runtime the engine's tasks run on; without one the engine makes its own, which stops
  // and joins its tasks when the engine goes away.
  EngineBuilder runtime(std::shared_ptr<Runtime> runtime) &&;
  // Lets another thread abort the engine's turns (Ctrl-C in a caller, for example).
  EngineBuilder interrupter(std::shared_ptr<Interrupter> interrupter) &&;
  // Caps on the engine's model calls and their cost; none unless given.
  EngineBuilder call_limits(CallLimits limits) &&;

  // Never fails: whatever was not given takes its default.
  std::unique_ptr<Engine> build() &&;

  const core::ModelSelector& selector() const { return parts_.default_model; }
  bool recording() const { return record_; }

 private:
  core::StaticPolicy base_policy() const;
  BrainSetup fresh_brain() const;
  BrainSetup resumed_brain(replay::Trace trace, const Clock& clock) const;

  EngineParts parts_;
  // What the brain is made from; the engine keeps the brain, not these.
  std::optional<std::string> system_prompt_;
  core::SamplingParams sampling_;
  std::vector<std::pair<core::ToolSchema, core::AgentSeed>> agents_;
  std::vector<core::SkillDescriptor> skills_;
  bool record_ = false;
  CrashResumePolicy crash_resume_ = CrashResumePolicy::CancelInflight;
  std::optional<replay::Trace> resume_;
  // Attached to the engine once it is built.
  std::shared_ptr<Interrupter> interrupter_;
};

}  // namespace zorv::host
