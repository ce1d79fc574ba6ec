#pragma once
// A turn policy for driving the brain in tests: every answer comes from a plain configuration,
// and every call the brain makes is written to a shared journal.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/brain.hpp"
#include "core/policy/turn.hpp"

namespace zorv::core::testing {

struct PolicyScript {
  ModelSelector model = ModelSelector::named("medium");
  std::vector<std::string> reasons{"scripted"};
  TokenBudget budget;
  std::optional<std::uint64_t> high_water;
  // Spans handed out in order, one per request; none once exhausted.
  std::vector<CompactionTarget> spans;
  std::set<std::string> permissioned;
  std::set<std::string> background;
  std::map<std::string, AgentSeed> agents;
  std::map<std::string, SkillDescriptor> skills;
  std::map<std::string, ToolVersioning> versioning;
  std::vector<ToolSchema> tools;
};

struct PolicyJournal {
  std::vector<std::string> calls;
  std::vector<RoutingInputs> routing_inputs;
  std::size_t spans_given = 0;
};

// Projects every record with content as one user block "log:N" costing its estimate, so tests can
// see which entries a request was built from.
class ScriptedPolicy final : public TurnPolicy {
 public:
  ScriptedPolicy(PolicyScript script, std::shared_ptr<PolicyJournal> journal)
      : script_(std::move(script)), journal_(std::move(journal)) {}

  ModelSelector choose_model(const BrainState&, const RoutingInputs& inputs) const override {
    journal_->calls.push_back("choose_model");
    journal_->routing_inputs.push_back(inputs);
    return inputs.override_selector.value_or(script_.model);
  }
  std::vector<std::string> explain_model_choice(const BrainState&, const RoutingInputs&,
                                                const ModelSelector&) const override {
    journal_->calls.push_back("explain_model_choice");
    return script_.reasons;
  }
  TokenBudget context_budget(const BrainState&) const override {
    journal_->calls.push_back("context_budget");
    return script_.budget;
  }
  ContextPlan project_context(std::span<const LogEntry> log, TokenBudget budget) const override {
    journal_->calls.push_back("project_context");
    std::vector<ContextPlanEntry> entries;
    ContextBudgetTotals totals;
    for (const LogEntry& entry : log) {
      const auto est = content_est_tokens(entry.record);
      if (!est) continue;
      ContextDisposition included =
          disposition::Included{ContextBlock{Role::User, {content::Text{"log:" + std::to_string(entry.seq.value)}}}};
      totals.add(included, *est);
      entries.push_back(ContextPlanEntry{source::LogEntry{entry.seq}, *est, std::move(included), "scripted"});
    }
    return ContextPlan::make(budget, std::move(entries), totals, script_.tools, SamplingParams{});
  }
  std::optional<std::uint64_t> compaction_high_water(const BrainState&, TokenBudget) const override {
    journal_->calls.push_back("compaction_high_water");
    return script_.high_water;
  }
  std::optional<CompactionTarget> select_compaction_span(std::span<const LogEntry>, const ContextPlan&) const override {
    journal_->calls.push_back("select_compaction_span");
    if (journal_->spans_given >= script_.spans.size()) return std::nullopt;
    return script_.spans[journal_->spans_given++];
  }
  bool needs_permission(std::string_view name) const override {
    return script_.permissioned.contains(std::string(name));
  }
  bool is_background(std::string_view name) const override { return script_.background.contains(std::string(name)); }
  std::optional<AgentSeed> agent_seed(std::string_view name) const override { return find(script_.agents, name); }
  std::optional<SkillDescriptor> activate_skill(std::string_view name) const override {
    return find(script_.skills, name);
  }
  std::optional<ToolVersioning> capability_versioning(std::string_view name) const override {
    return find(script_.versioning, name);
  }

 private:
  template <class T>
  static std::optional<T> find(const std::map<std::string, T>& map, std::string_view name) {
    const auto it = map.find(std::string(name));
    if (it == map.end()) return std::nullopt;
    return it->second;
  }

  PolicyScript script_;
  std::shared_ptr<PolicyJournal> journal_;
};

// A brain on a scripted policy, with the journal kept for inspection.
struct ScriptedBrain {
  explicit ScriptedBrain(PolicyScript script = {})
      : journal(std::make_shared<PolicyJournal>()),
        brain(std::make_unique<ScriptedPolicy>(std::move(script), journal)) {}

  // Submits a tick at `now`, then the event, and returns the commands it produced.
  std::vector<Command> feed(Event event, std::uint64_t now = 0) {
    brain.submit(event::Tick{Timestamp{now}});
    brain.submit(std::move(event));
    return brain.poll();
  }

  std::shared_ptr<PolicyJournal> journal;
  Brain brain;
};

// Event builders that keep the tests short.
inline Event user_input(std::string text, SteerMode mode = SteerMode::Queue, std::uint32_t est = 5) {
  return event::UserInput{Json(std::move(text)), mode, est};
}
inline ModelOutput text_output(std::string text) {
  return ModelOutput{std::move(text), std::nullopt, {}, stop::EndTurn{}};
}
inline ModelOutput calls_output(std::vector<ToolCall> calls) {
  return ModelOutput{"", std::nullopt, std::move(calls), stop::ToolUse{}};
}
inline Event model_done(std::uint64_t op, ModelOutput output, std::uint32_t est = 7) {
  return event::ModelDone{OpId{op}, std::move(output), Usage{100, 20, Json()}, est};
}
inline Event capability_done(std::uint64_t op, Json result, std::uint32_t est = 3) {
  return event::CapabilityDone{OpId{op}, std::move(result), std::nullopt, est};
}

// The command or record as the kind a test expects; throws (failing the test) otherwise.
template <class T>
const T& as(const Command& command) {
  const T* typed = std::get_if<T>(&command);
  if (typed == nullptr) throw std::runtime_error("unexpected command kind " + std::to_string(command.index()));
  return *typed;
}

template <class T>
const T& as(const Record& record) {
  const T* typed = std::get_if<T>(&record);
  if (typed == nullptr) throw std::runtime_error("unexpected record kind " + std::to_string(record.index()));
  return *typed;
}

}  // namespace zorv::core::testing
