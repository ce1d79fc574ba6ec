// The written form of every kernel type whose header declares a `write_json`: structures as objects
// in field order (their tables are in core/wire/fields.hpp), unions tagged with the names of
// core/wire/names.hpp.
#include <string>

#include "base/overloaded.hpp"
#include "core/event.hpp"
#include "core/model.hpp"
#include "core/record.hpp"
#include "core/wire/fields.hpp"
#include "core/wire/json_write.hpp"
#include "core/wire/names.hpp"

namespace zorv::core {

// ---- The model vocabulary ----

OrderedJson write_json(const ModelSelector& selector) { return tagged(kNamedVariant, selector.name); }

// write_fields emits the structure as an object, with the member names and order fixed by its
// table in core/wire/fields.hpp; the same holds for the one-line writers below.
OrderedJson write_json(const SamplingParams& params) { return wire::write_fields(params); }

OrderedJson write_json(const TokenBudget& budget) { return wire::write_fields(budget); }

OrderedJson write_json(const ToolVersioning& versioning) { return wire::write_fields(versioning); }

OrderedJson write_json(const ToolSchema& schema) { return wire::write_fields(schema); }

OrderedJson write_json(const ToolCall& call) { return wire::write_fields(call); }
// Data-less stop reasons are bare strings, such as "EndTurn"; Other carries its reason as
// {"Other": reason}. wire_name_of looks up the index at compile time, so naming a type that is not
// an alternative fails the static_assert.
OrderedJson write_json(const StopReason& stop) {
  return std::visit(
      overloaded{
          [](const stop::EndTurn&) { return OrderedJson(std::string(wire_name_of<StopReason, stop::EndTurn>)); },
          [](const stop::ToolUse&) { return OrderedJson(std::string(wire_name_of<StopReason, stop::ToolUse>)); },
          [](const stop::MaxTokens&) { return OrderedJson(std::string(wire_name_of<StopReason, stop::MaxTokens>)); },
          [](const stop::Other& o) { return tagged(wire_name_of<StopReason, stop::Other>, o.reason); },
      },
      stop);
}

OrderedJson write_json(const ModelOutput& output) { return wire::write_fields(output); }

// Text and Reasoning carry their text directly, as in {"Text": "hi"}; the three tool-call deltas
// carry an object of their fields.
OrderedJson write_json(const ModelDelta& delta) {
  return std::visit(
      overloaded{
          [](const delta::Text& d) { return tagged(wire_name_of<ModelDelta, delta::Text>, d.text); },
          [](const delta::Reasoning& d) { return tagged(wire_name_of<ModelDelta, delta::Reasoning>, d.text); },
          [](const delta::ToolCallStart& d) {
            return tagged(wire_name_of<ModelDelta, delta::ToolCallStart>, wire::write_fields(d));
          },
          [](const delta::ToolCallArgsDelta& d) {
            return tagged(wire_name_of<ModelDelta, delta::ToolCallArgsDelta>, wire::write_fields(d));
          },
          [](const delta::ToolCallEnd& d) {
            return tagged(wire_name_of<ModelDelta, delta::ToolCallEnd>, wire::write_fields(d));
          },
      },
      delta);
}

OrderedJson write_json(const Usage& usage) { return wire::write_fields(usage); }

// ---- Records and their companions ----

OrderedJson write_json(const TodoItem& item) { return wire::write_fields(item); }

OrderedJson write_json(const SeqRange& range) { return wire::write_fields(range); }

// Complete is written as a bare string, and Partial as {"Partial": {fields}}.
OrderedJson write_json(const SummaryCoverage& coverage) {
  return std::visit(overloaded{
                        [](const coverage::Complete&) {
                          return OrderedJson(std::string(wire_name_of<SummaryCoverage, coverage::Complete>));
                        },
                        [](const coverage::Partial& p) {
                          return tagged(wire_name_of<SummaryCoverage, coverage::Partial>, wire::write_fields(p));
                        },
                    },
                    coverage);
}

// Ok is a bare string; Error carries its error through embed, and Cancelled carries an object of
// its fields.
OrderedJson write_json(const OpOutcome& outcome) {
  return std::visit(
      overloaded{
          [](const outcome::Ok&) { return OrderedJson(std::string(wire_name_of<OpOutcome, outcome::Ok>)); },
          [](const outcome::Error& e) { return tagged(wire_name_of<OpOutcome, outcome::Error>, embed(e.error)); },
          [](const outcome::Cancelled& c) {
            return tagged(wire_name_of<OpOutcome, outcome::Cancelled>, wire::write_fields(c));
          },
      },
      outcome);
}

OrderedJson write_json(const RoutingDecision& decision) { return wire::write_fields(decision); }

OrderedJson write_json(const OpMeta& meta) { return wire::write_fields(meta); }

OrderedJson write_json(const VersionRef& version) { return wire::write_fields(version); }

// HookPhase has no WireNames table and is written as its to_string text, not as a tagged union.
OrderedJson write_json(HookPhase phase) { return std::string(to_string(phase)); }

// The name comes from record.index() in the WireNames<Record> table, which must therefore stay in
// variant order. Every record alternative is tagged {"Name": {fields}}, including one with no
// fields.
OrderedJson write_json(const Record& record) {
  return tagged(wire_name(record), std::visit([](const auto& r) { return wire::write_fields(r); }, record));
}

OrderedJson write_json(const LogEntry& entry) { return wire::write_fields(entry); }

// ---- Events ----

OrderedJson write_json(const Decision& decision) {
  return std::visit(
      overloaded{
          [](const decision::Allow&) { return OrderedJson(std::string(wire_name_of<Decision, decision::Allow>)); },
          [](const decision::Deny& d) { return tagged(wire_name_of<Decision, decision::Deny>, wire::write_fields(d)); },
      },
      decision);
}

// SteerMode is written like HookPhase, as plain to_string text.
OrderedJson write_json(SteerMode mode) { return std::string(to_string(mode)); }

// The name is looked up once, before the visit. Only UserAbort and CompactContext become bare
// strings; the generic branch writes every other event as {"Name": {fields}}.
OrderedJson write_json(const Event& event) {
  const std::string_view name = wire_name(event);
  return std::visit(overloaded{
                        // Variants without fields are written as their bare name.
                        [&](const event::UserAbort&) { return OrderedJson(std::string(name)); },
                        [&](const event::CompactContext&) { return OrderedJson(std::string(name)); },
                        [&](const auto& e) { return tagged(name, wire::write_fields(e)); },
                    },
                    event);
}

}  // namespace zorv::core
