#pragma once
// What an engine is made of. The builder fills these as its options are given and hands them over
// whole; the engine keeps them as they came, so the list of what an engine holds is written once.

#include <filesystem>
#include <memory>
#include <optional>

#include "core/brain.hpp"
#include "core/model.hpp"
#include "host/call_budget.hpp"
#include "host/display/frontend.hpp"
#include "host/engine_config.hpp"
#include "host/recorder.hpp"
#include "host/registries/capability.hpp"
#include "host/registries/model.hpp"
#include "host/registries/policy.hpp"
#include "host/tasks/runtime.hpp"

namespace zorv::host {

// Everything but the brain. An empty policy, frontend, clock or runtime is given its default when
// the engine is built.
struct EngineParts {
  ModelRegistry models;
  CapabilityRegistry caps;
  std::shared_ptr<Policy> policy;
  std::unique_ptr<Frontend> frontend;
  Clock clock;
  std::shared_ptr<Runtime> runtime;
  std::optional<std::filesystem::path> checkpoint_path;
  CheckpointCadence checkpoint_cadence = cadence::OnCommand{};
  TraceCompaction compaction = TraceCompaction::PreserveFull;
  core::ModelSelector default_model = core::ModelSelector::named("medium");
  // The caps on model calls, and what the engine's calls have spent against them.
  CallBudget budget;
};

// The brain and what records it, made only when the engine is built: fresh, or from a saved run.
struct BrainSetup {
  core::Brain brain;
  std::optional<Recorder> recorder;   // present when the engine records
  std::optional<Json> policy_config;  // the policy document a trace is saved with
};

}  // namespace zorv::host
