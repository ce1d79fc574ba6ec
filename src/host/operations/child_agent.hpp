#pragma once
// Child agents: a second, independent brain that runs as one task of its parent. It has its own
// turn policy, event channel and tasks, starts from log entries chosen by the parent's brain and
// one prompt, streams its model text up to the parent as chunks of the parent's operation, and
// reports its last answer and token usage once it is idle.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json.hpp"
#include "core/brain.hpp"
#include "core/command.hpp"
#include "core/event.hpp"
#include "core/model.hpp"
#include "core/record.hpp"
#include "host/operations/task_bodies.hpp"
#include "host/registries/capability.hpp"
#include "host/registries/model.hpp"
#include "host/registries/policy.hpp"
#include "host/tasks/clock.hpp"
#include "host/tasks/runtime.hpp"

namespace zorv::host {

// The model tier an agent kind runs on by default ("small" or "big"); none for a kind without one.
std::optional<std::string> default_model_for_agent(std::string_view kind);

// The tools an agent kind may use by default; none for a kind without a list, which then gets
// every capability of its parent.
std::optional<std::set<std::string>> default_tools_for_agent(std::string_view kind);

// Sums of input and output tokens over the usage of every ended operation in `log`.
std::pair<std::uint64_t, std::uint64_t> aggregate_usage(std::span<const core::LogEntry> log);

// What a child's command handler needs.
struct ChildCtx {
  ModelRegistry models;               // copy of the parent's adapters
  CapabilityRegistry caps;            // the child's filtered capabilities
  std::shared_ptr<Policy> policy;     // the parent's permission policy
  core::ModelSelector default_model;  // the parent's default model, handed on to grandchildren
  Clock clock;                        // the parent's clock
  Sender<core::Event> tx;             // the child's own channel, for its tasks
  Sender<core::Event> parent_tx;      // the parent's channel, for streamed text
  core::OpId agent_op;                // the parent's operation id of this child
};

// Abort handles of the child's tasks that its brain may cancel, by operation.
using ChildHandles = std::unordered_map<core::OpId, TaskHandle>;

// Feeds the brain a tick with the clock's time, then the event.
void child_submit(core::Brain& brain, const Clock& clock, core::Event event);

// Carries out one command of the child's brain without waiting: tasks are spawned into `tasks`,
// immediate answers go to the child's channel, and model text goes up to the parent as
// CapabilityChunk {"agent_text": TEXT} of the child's operation. The child has no frontend and
// no hooks, and its user questions are answered at once with an error object.
void perform_child(const ChildCtx& ctx, core::Command command, TaskSet& tasks, ChildHandles& handles);

// A child's report: {"text", "usage": {"input_tokens", "output_tokens"}}, or an error object.
using AgentResult = std::expected<Json, Json>;

// Runs a child agent on the calling thread until its brain is idle or `stop` is raised; either
// way every task it started is aborted and joined before it returns. The result of a stopped
// child is meaningless and must be dropped. Fails at once with {"error": "agent_config", ...}
// unless `config` has a string "prompt".
AgentResult drive_agent(core::OpId agent_op, Json config, core::Log seed, ModelRegistry models, CapabilityRegistry caps,
                        std::shared_ptr<Policy> policy, core::ModelSelector default_model, Clock clock,
                        const Sender<core::Event>& parent_tx, std::stop_token stop);

// The task of one child agent: drives it, then sends exactly one AgentDone or AgentError for `op`
// to `parent_tx` (with the value estimate of what it carries), unless it was aborted, in which
// case it sends nothing.
TaskBody run_agent(core::OpId op, Json config, core::Log seed, ModelRegistry models, CapabilityRegistry caps,
                   std::shared_ptr<Policy> policy, core::ModelSelector default_model, Clock clock,
                   Sender<core::Event> parent_tx);

}  // namespace zorv::host
