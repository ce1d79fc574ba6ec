#include "host/operations/child_agent.hpp"

#include <array>
#include <vector>

#include "base/overloaded.hpp"
#include "base/tokens.hpp"
#include "core/policy/static.hpp"
#include "host/operations/estimates.hpp"

namespace zorv::host {

using namespace zorv::core;

namespace {

constexpr std::string_view kExplorerTools[] = {"repo_files", "repo_search", "repo_read",
                                               "git_status", "git_log",     "package_metadata"};
constexpr std::string_view kImplementerTools[] = {"repo_read",   "repo_search",  "fs_read",  "fs_write",
                                                  "patch_apply", "cargo_verify", "git_diff", "git_status"};
constexpr std::string_view kReviewerTools[] = {"repo_read", "repo_search", "git_diff", "git_status", "cargo_verify"};
constexpr std::string_view kTestFixerTools[] = {"repo_read",   "repo_search",  "fs_read", "fs_write",
                                                "patch_apply", "cargo_verify", "git_diff"};

struct AgentKind {
  std::string_view name;
  std::string_view model;
  std::span<const std::string_view> tools;
};

constexpr std::array<AgentKind, 4> kAgentKinds{{
    {"explorer", "small", kExplorerTools},
    {"implementer", "big", kImplementerTools},
    {"reviewer", "big", kReviewerTools},
    {"test_fixer", "big", kTestFixerTools},
}};

const AgentKind* find_kind(std::string_view name) {
  for (const AgentKind& kind : kAgentKinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

// The member `key` of `config` if `config` is an object holding a string there.
const std::string* string_member(const Json& config, const char* key) {
  if (!config.is_object()) return nullptr;
  const auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

ModelSelector child_model(const Json& config, std::string_view kind, const ModelSelector& parent_default) {
  if (const std::string* model = string_member(config, "model")) return ModelSelector::named(*model);
  if (auto tier = default_model_for_agent(kind)) return ModelSelector::named(std::move(*tier));
  return parent_default;
}

// The string elements of "tools" when it is an array (others are skipped); else the kind's list.
std::optional<std::set<std::string>> child_allow_list(const Json& config, std::string_view kind) {
  if (config.is_object()) {
    if (const auto tools = config.find("tools"); tools != config.end() && tools->is_array()) {
      std::set<std::string> allowed;
      for (const Json& tool : *tools) {
        if (tool.is_string()) allowed.insert(tool.get<std::string>());
      }
      return allowed;
    }
  }
  return default_tools_for_agent(kind);
}

// A plain static policy: the child's model and tools, no sampling, skills, agents or routing.
std::unique_ptr<TurnPolicy> child_policy(const Json& config, ModelSelector selector, const CapabilityRegistry& caps) {
  StaticPolicy policy = StaticPolicy{}
                            .with_model(std::move(selector))
                            .with_tools(caps.schemas())
                            .with_permissioned(caps.permissioned_names())
                            .with_background(caps.background_names());
  if (const std::string* system = string_member(config, "system"))
    policy = std::move(policy).with_system_prompt(*system);
  return std::make_unique<StaticPolicy>(std::move(policy));
}

// The text of the last model output among `entries`, or "".
std::string last_model_text(std::span<const LogEntry> entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (const auto* output = std::get_if<record::ModelOutput>(&it->record)) return output->output.text;
  }
  return "";
}

}  // namespace

std::optional<std::string> default_model_for_agent(std::string_view kind) {
  if (const AgentKind* found = find_kind(kind)) return std::string(found->model);
  return std::nullopt;
}

std::optional<std::set<std::string>> default_tools_for_agent(std::string_view kind) {
  const AgentKind* found = find_kind(kind);
  if (!found) return std::nullopt;
  std::set<std::string> tools;
  for (std::string_view tool : found->tools) tools.emplace(tool);
  return tools;
}

std::pair<std::uint64_t, std::uint64_t> aggregate_usage(std::span<const LogEntry> log) {
  std::pair<std::uint64_t, std::uint64_t> sums{0, 0};
  for (const LogEntry& entry : log) {
    const auto* ended = std::get_if<record::OpEnded>(&entry.record);
    if (ended == nullptr || !ended->meta.usage) continue;
    sums.first += ended->meta.usage->input_tokens;
    sums.second += ended->meta.usage->output_tokens;
  }
  return sums;
}

void child_submit(Brain& brain, const Clock& clock, Event event) {
  brain.submit(event::Tick{Timestamp{clock()}});
  brain.submit(std::move(event));
}

void perform_child(const ChildCtx& ctx, Command command, TaskSet& tasks, ChildHandles& handles) {
  std::visit(
      overloaded{
          [&](command::StartModelCall& c) {
            std::shared_ptr<ModelAdapter> adapter = ctx.models.get(c.model);
            if (!adapter) {
              ctx.tx.send(no_adapter_error(c.op, c.model));
              return;
            }
            handles.insert_or_assign(
                c.op, tasks.spawn(model_call_task(c.op, ctx.tx, std::move(adapter), std::move(c.request))));
          },
          [&](command::StartCapability& c) {
            std::shared_ptr<Capability> capability = ctx.caps.get(c.name);
            if (!capability) {
              ctx.tx.send(unknown_capability_error(c.op, c.name));
              return;
            }
            handles.insert_or_assign(
                c.op, tasks.spawn(capability_task(c.op, ctx.tx, std::move(capability), std::move(c.args))));
          },
          [&](command::StartAgent& c) {
            handles.insert_or_assign(
                c.op, tasks.spawn(run_agent(c.op, std::move(c.config), std::move(c.seed), ctx.models, ctx.caps,
                                            ctx.policy, ctx.default_model, ctx.clock, ctx.tx)));
          },
          [&](command::AskUser& c) {
            // Nobody is there to ask: the question is answered with an error the model can read.
            Json answer{{"error", "ask_user_unsupported_in_sub_agent"}};
            const std::uint32_t est_tokens = estimate_value_tokens(answer);
            ctx.tx.send(event::UserAnswer{c.op, std::move(answer), est_tokens});
          },
          [&](command::RequestPermission& c) {
            // The policy may block, so it is asked on a task of its own; nothing cancels it.
            tasks.spawn(
                [policy = ctx.policy, tx = ctx.tx, op = c.op, request = std::move(c.request)](std::stop_token stop) {
                  Decision decision = policy->decide(request);
                  if (stop.stop_requested()) return;
                  const std::uint32_t est_tokens = decision_estimate(decision);
                  tx.send(event::PermissionDecision{op, std::move(decision), est_tokens});
                });
          },
          [&](command::Cancel& c) {
            if (auto node = handles.extract(c.op)) node.mapped().abort();
            ctx.tx.send(event::OpCancelled{c.op});
          },
          [&](command::Emit& c) {
            // Only the answer's text goes up; reasoning, tool notices and chunks stay here.
            if (auto* text = std::get_if<output::ModelText>(&c.output)) {
              ctx.parent_tx.send(event::CapabilityChunk{ctx.agent_op, Json{{"agent_text", std::move(text->text)}}});
            }
          },
          [](command::Checkpoint&) {},
          [](command::Done&) {},
      },
      command);
}

AgentResult drive_agent(OpId agent_op, Json config, Log seed, ModelRegistry models, CapabilityRegistry caps,
                        std::shared_ptr<Policy> policy, ModelSelector default_model, Clock clock,
                        const Sender<Event>& parent_tx, std::stop_token stop) {
  const std::string* prompt = string_member(config, "prompt");
  if (prompt == nullptr) {
    return std::unexpected(Json{{"error", "agent_config"}, {"message", "sub-agent config needs a string `prompt`"}});
  }
  const std::string* kind_member = string_member(config, "agent");
  const std::string kind = kind_member != nullptr ? *kind_member : "task";

  ModelSelector selector = child_model(config, kind, default_model);
  CapabilityRegistry child_caps = caps.subset(child_allow_list(config, kind));
  Brain brain = Brain::from_log(child_policy(config, std::move(selector), child_caps), std::move(seed));
  // The seed is the parent's history; the child answers for what it adds after it.
  const std::size_t seeded = brain.state().log().size();

  auto [tx, rx] = make_channel<Event>();
  ChildCtx ctx{std::move(models), std::move(child_caps), std::move(policy), std::move(default_model),
               std::move(clock),  std::move(tx),         parent_tx,         agent_op};
  TaskSet tasks;
  ChildHandles handles;
  // An abort must also end a wait for the next event. The wake-up itself is never submitted: the
  // loop checks the token after every receive. It is declared last so it goes first, while the
  // channel it sends into is still there.
  std::stop_callback wake(stop, [&ctx] { ctx.tx.send(event::Tick{}); });

  const std::uint32_t est_tokens = estimate_text_tokens(*prompt);
  child_submit(brain, ctx.clock, event::UserInput{Json(*prompt), SteerMode::Queue, est_tokens});

  while (!stop.stop_requested()) {
    for (std::vector<Command> commands = brain.poll(); !commands.empty() && !stop.stop_requested();
         commands = brain.poll()) {
      for (Command& command : commands) {
        if (stop.stop_requested()) break;
        perform_child(ctx, std::move(command), tasks, handles);
      }
    }
    // Idle: every operation has ended. The loop never waits for the channel to close, since the
    // child itself holds a sender of it.
    if (stop.stop_requested() || brain.state().inflight_len() == 0) break;
    std::optional<Event> event = rx.recv();
    if (!event || stop.stop_requested()) break;
    child_submit(brain, ctx.clock, std::move(*event));
  }

  // Returning drops the task set, which aborts and joins whatever the child still runs.
  const auto own = std::span<const LogEntry>(brain.state().log()).subspan(seeded);
  const auto [input_tokens, output_tokens] = aggregate_usage(own);
  return Json{{"text", last_model_text(own)},
              {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
}

TaskBody run_agent(OpId op, Json config, Log seed, ModelRegistry models, CapabilityRegistry caps,
                   std::shared_ptr<Policy> policy, ModelSelector default_model, Clock clock, Sender<Event> parent_tx) {
  return [op, config = std::move(config), seed = std::move(seed), models = std::move(models), caps = std::move(caps),
          policy = std::move(policy), default_model = std::move(default_model), clock = std::move(clock),
          parent_tx = std::move(parent_tx)](std::stop_token stop) mutable {
    AgentResult result = drive_agent(op, std::move(config), std::move(seed), std::move(models), std::move(caps),
                                     std::move(policy), std::move(default_model), std::move(clock), parent_tx, stop);
    // An aborted child ends without a word: whoever aborted it answers the cancel itself.
    if (stop.stop_requested()) return;
    if (result) {
      const std::uint32_t est_tokens = estimate_value_tokens(*result);
      parent_tx.send(event::AgentDone{op, std::move(*result), est_tokens});
    } else {
      const std::uint32_t est_tokens = estimate_value_tokens(result.error());
      parent_tx.send(event::AgentError{op, std::move(result.error()), est_tokens});
    }
  };
}

}  // namespace zorv::host
