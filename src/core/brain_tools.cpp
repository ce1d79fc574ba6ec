// Tool calls: skills, child agents, permission requests and capabilities; their results; and
// cancellation.
#include <algorithm>

#include "core/brain.hpp"

namespace zorv::core {

namespace {

// Name stored in a ToolResult whose op is no longer in flight or whose kind yields no capability
// name.
constexpr std::string_view kUnknownTool = "<unknown>";

// What the model sees for a skill call, e.g. {"active":true,"skill_id":"s1"}.
Json skill_activation_result(const std::string& skill_id) { return Json{{"active", true}, {"skill_id", skill_id}}; }

// One value serves as both the tool result and, copied, the Error outcome of a denied call.
Json permission_denial(const std::string& reason) { return Json{{"error", "permission_denied"}, {"reason", reason}}; }

// Adds the agent defaults to an object configuration; what the model supplied wins.
Json agent_config(Json args, const std::string& tool_name) {
  // Non-object arguments pass through untouched. For tool "review", {"task":"t"} becomes
  // {"agent":"review","max_depth":1,"task":"t"}, while a supplied max_depth of 3 is kept.
  if (!args.is_object()) return args;
  if (!args.contains("agent")) args["agent"] = tool_name;
  if (!args.contains("max_depth")) args["max_depth"] = 1;
  return args;
}

// The text a cancelled model or compaction call had streamed, or null.
Json partial_of(const OpKind& kind) {
  // Only model and compaction kinds have streamed text; any other kind, or empty text, gives JSON
  // null as the Cancelled partial.
  const std::string* text = nullptr;
  if (const auto* op = std::get_if<op_kind::Model>(&kind)) text = &op->text_so_far;
  if (const auto* op = std::get_if<op_kind::Compaction>(&kind)) text = &op->text_so_far;
  if (const auto* op = std::get_if<op_kind::ManualCompaction>(&kind)) text = &op->text_so_far;
  if (text == nullptr || text->empty()) return Json();
  return Json(*text);
}

}  // namespace

// Routes by first match: skill, child agent, permission gate, capability. A skill finishes at once
// with a SkillActivated record, a ToolResult and the op ended, queueing no command; the op id is
// allocated before routing for every route.
void Brain::begin_tool_call(const ToolCall& call) {
  const OpId op = state_.alloc_op();
  if (auto skill = policy_->activate_skill(call.name)) {
    // The id is copied because the append below moves it out of skill.
    const std::string skill_id = skill->id;
    append(record::SkillActivated{std::move(skill->id), std::move(skill->title), std::move(skill->summary),
                                  std::move(skill->instructions), skill->est_tokens});
    append(record::ToolResult{op, call.name, call.id, skill_activation_result(skill_id), std::nullopt, 0});
    end_op(op, outcome::Ok{}, std::nullopt);
    return;
  }
  if (const auto seed = policy_->agent_seed(call.name)) {
    Log seed_log = resolve_seed(*seed);
    state_.mark(op, op_kind::Agent{call.name, call.id});
    state_.push_command(command::StartAgent{op, agent_config(call.args, call.name), std::move(seed_log)});
    return;
  }
  // A gated call keeps its name, args and id in AwaitingPermission until a PermissionDecision for
  // this op arrives.
  if (policy_->needs_permission(call.name)) {
    state_.mark(op, op_kind::AwaitingPermission{call.name, call.args, call.id});
    state_.push_command(command::RequestPermission{op, PermissionRequest{call.name, call.args}});
    return;
  }
  start_capability(op, call.name, call.args, call.id, policy_->is_background(call.name));
}

void Brain::start_capability(OpId op, std::string name, Json args, std::string call_id, bool background) {
  // Arguments are stamped before the command is queued, so the host receives the expected version
  // with the call.
  args = stamp_expected_version(name, std::move(args));
  state_.mark(op, op_kind::Capability{name, std::move(call_id), background});
  state_.push_command(command::StartCapability{op, std::move(name), std::move(args)});
}

// Adds the last recorded version of the named object under the policy's argument name. Args come
// back unchanged when there is no versioning or expected-version argument, args are not an object,
// the object argument is absent or not a string, or no version is known. E.g. object_arg "path",
// args {"path":"a"}, versions a→v3, expected name "expected" give {"expected":"v3","path":"a"}.
Json Brain::stamp_expected_version(std::string_view name, Json args) const {
  const auto versioning = policy_->capability_versioning(name);
  if (!versioning || !versioning->expected_version_arg || !args.is_object()) return args;
  const auto object = args.find(versioning->object_arg);
  if (object == args.end() || !object->is_string()) return args;
  const auto version = state_.versions().find(object->get<std::string>());
  if (version == state_.versions().end()) return args;
  args[*versioning->expected_version_arg] = version->second;
  return args;
}

void Brain::finish_tool_result(OpId op, Json result, std::optional<VersionRef> version, OpOutcome outcome,
                               std::uint32_t est_tokens) {
  // A reported version is recorded first, so later stamps for that object use it.
  if (version) state_.record_version(version->object, version->version);
  std::string name{kUnknownTool};
  std::string id;
  // Name and call id are read from the in-flight op before end_op below removes it.
  if (const InflightOp* inflight = state_.get_op(op)) {
    name = capability_name(inflight->kind).value_or(std::string(kUnknownTool));
    id = call_id(inflight->kind).value_or("");
  }
  append(record::ToolResult{op, std::move(name), std::move(id), std::move(result), std::move(version), est_tokens});
  end_op(op, std::move(outcome), std::nullopt);
  maybe_resume_model_turn();
}

void Brain::on_permission_decision(event::PermissionDecision e) {
  // A denial is finished as a failed tool result: the denial JSON is the result and its copy the
  // Error outcome.
  if (const auto* deny = std::get_if<decision::Deny>(&e.decision)) {
    Json denial = permission_denial(deny->reason);
    Json error = denial;
    finish_tool_result(e.op, std::move(denial), std::nullopt, outcome::Error{std::move(error)}, e.est_tokens);
    return;
  }
  // A grant for an operation that is not waiting for one leaves that operation alone: dropping a
  // running capability from the in-flight map would lose track of its result.
  const InflightOp* inflight = state_.get_op(e.op);
  if (inflight == nullptr || !std::holds_alternative<op_kind::AwaitingPermission>(inflight->kind)) return;
  auto removed = state_.remove_op(e.op);
  auto* awaiting = std::get_if<op_kind::AwaitingPermission>(&removed->kind);
  // Looked up before the move below empties awaiting->name.
  const bool background = policy_->is_background(awaiting->name);
  // The grant keeps the operation id; its start time becomes the grant's.
  start_capability(e.op, std::move(awaiting->name), std::move(awaiting->args), std::move(awaiting->call_id),
                   background);
  // A granted background capability lets the model turn try to resume now; a foreground one waits
  // for its result.
  if (background) maybe_resume_model_turn();
}

void Brain::cancel_all_inflight() {
  // Only queues Cancel commands; each op stays in flight until its OpCancelled event arrives.
  for (const OpId op : state_.inflight_op_ids()) state_.push_command(command::Cancel{op});
}

// An unknown or already-ended op is ignored, so a repeated OpCancelled has no effect. Once the
// last in-flight op ends, a pending resume restarts the model turn; otherwise the turn finishes as
// Cancelled.
void Brain::on_op_cancelled(OpId op) {
  const InflightOp* inflight = state_.get_op(op);
  if (inflight == nullptr) return;
  Json partial = partial_of(inflight->kind);
  end_op(op, outcome::Cancelled{std::move(partial)}, std::nullopt);
  if (state_.is_busy()) return;
  if (state_.pending_resume()) {
    state_.set_pending_resume(false);
    start_model_turn();
  } else {
    done(done::Cancelled{});
  }
}

// Fresh gives an empty log, ForkAt the entries with seq at or below the fork point, any other seed
// a copy of the whole log; forking at 5 a log with seqs 1 to 8 gives 1 to 5.
Log Brain::resolve_seed(const AgentSeed& seed) const {
  if (std::holds_alternative<seed::Fresh>(seed)) return {};
  if (const auto* fork = std::get_if<seed::ForkAt>(&seed)) {
    Log copy;
    std::ranges::copy_if(state_.log(), std::back_inserter(copy),
                         [&](const LogEntry& entry) { return entry.seq.value <= fork->seq; });
    return copy;
  }
  return state_.log();
}

}  // namespace zorv::core
