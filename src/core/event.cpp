#include "core/event.hpp"

#include "core/json_write.hpp"
#include "core/overloaded.hpp"
#include "core/wire_names.hpp"

namespace zorv::core {

namespace {

OrderedJson write_fields(const event::UserInput& e) {
  return {{"content", embed(e.content)}, {"mode", write_json(e.mode)}, {"est_tokens", e.est_tokens}};
}

OrderedJson write_fields(const event::ModelOverride& e) { return {{"selector", nullable(e.selector)}}; }

OrderedJson write_fields(const event::PlanAccepted& e) { return {{"text", e.text}, {"est_tokens", e.est_tokens}}; }

OrderedJson write_fields(const event::TodoUpdated& e) {
  return {{"items", write_list(e.items)}, {"est_tokens", e.est_tokens}};
}

OrderedJson write_fields(const event::HookFired& e) {
  return {{"phase", write_json(e.phase)}, {"name", e.name}, {"result", embed(e.result)}, {"est_tokens", e.est_tokens}};
}

OrderedJson write_fields(const event::ModelDelta& e) { return {{"op", e.op.value}, {"delta", write_json(e.delta)}}; }

OrderedJson write_fields(const event::ModelDone& e) {
  return {
      {"op", e.op.value},
      {"output", write_json(e.output)},
      {"usage", write_json(e.usage)},
      {"est_tokens", e.est_tokens},
  };
}

OrderedJson write_fields(const event::ModelError& e) { return {{"op", e.op.value}, {"error", embed(e.error)}}; }

OrderedJson write_fields(const event::CapabilityChunk& e) { return {{"op", e.op.value}, {"chunk", embed(e.chunk)}}; }

OrderedJson write_fields(const event::CapabilityDone& e) {
  return {
      {"op", e.op.value},
      {"result", embed(e.result)},
      {"version", nullable(e.version)},
      {"est_tokens", e.est_tokens},
  };
}

OrderedJson write_fields(const event::CapabilityError& e) {
  return {
      {"op", e.op.value},
      {"error", embed(e.error)},
      {"conflict", nullable(e.conflict)},
      {"est_tokens", e.est_tokens},
  };
}

OrderedJson write_fields(const event::AgentDone& e) {
  return {{"op", e.op.value}, {"result", embed(e.result)}, {"est_tokens", e.est_tokens}};
}

OrderedJson write_fields(const event::AgentError& e) {
  return {{"op", e.op.value}, {"error", embed(e.error)}, {"est_tokens", e.est_tokens}};
}

OrderedJson write_fields(const event::UserAnswer& e) {
  return {{"op", e.op.value}, {"answer", embed(e.answer)}, {"est_tokens", e.est_tokens}};
}

OrderedJson write_fields(const event::PermissionDecision& e) {
  return {{"op", e.op.value}, {"decision", write_json(e.decision)}, {"est_tokens", e.est_tokens}};
}

OrderedJson write_fields(const event::OpCancelled& e) { return {{"op", e.op.value}}; }

OrderedJson write_fields(const event::Tick& e) { return {{"now", e.now.millis}}; }

}  // namespace

std::string_view to_string(SteerMode mode) {
  switch (mode) {
    case SteerMode::Queue: return "Queue";
    case SteerMode::Interrupt: return "Interrupt";
    case SteerMode::AppendAndContinue: return "AppendAndContinue";
  }
  return "Queue";  // unreachable: every mode is listed above
}

OrderedJson write_json(const Decision& decision) {
  return std::visit(overloaded{
                        [](const decision::Allow&) { return OrderedJson("Allow"); },
                        [](const decision::Deny& d) { return tagged("Deny", {{"reason", d.reason}}); },
                    },
                    decision);
}

OrderedJson write_json(SteerMode mode) { return std::string(to_string(mode)); }

OrderedJson write_json(const Event& event) {
  const std::string_view name = wire_name(event);
  return std::visit(overloaded{
                        // Variants without fields are written as their bare name.
                        [&](const event::UserAbort&) { return OrderedJson(std::string(name)); },
                        [&](const event::CompactContext&) { return OrderedJson(std::string(name)); },
                        [&](const auto& e) { return tagged(name, write_fields(e)); },
                    },
                    event);
}

}  // namespace zorv::core
