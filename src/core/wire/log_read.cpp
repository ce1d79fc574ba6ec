/*
 * Turns parsed JSON back into log entries, records, events and the structures and unions inside
 * them. Structures and record or event payloads are read through the field tables in fields.hpp,
 * by read_struct and read_fields. Unions go through read_variant, which matches the document
 * against a fixed array of Alternative entries; each entry names a variant, says whether it
 * carries data and gives the function that builds it. Plain enumerations go through read_enum.
 * Failures return as Result errors: read_variant wraps inner errors with the type and variant, and
 * read_numbered wraps them with the element's position.
 */
#include "core/wire/log_read.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json_read.hpp"
#include "base/literal.hpp"
#include "core/wire/field_read.hpp"
#include "core/wire/member_readers.hpp"
#include "core/wire/fields.hpp"
#include "core/wire/names.hpp"

namespace zorv::core {

namespace {

using wire::parsed_t;
using wire::read_fields;
using wire::read_struct;

// ---- Tagged variants ----

template <class V>
struct Alternative {
  // Compared exactly against the document's bare string or its single key.
  std::string_view name;
  // Decides which written form read_variant accepts for this alternative: data requires the object
  // form, no data the bare name.
  bool has_data;
  // Given the one member's value, or the whole document for a bare name; unit readers ignore it.
  Result<V> (*read)(const Json& data);
};

// A variant without data: its bare name.
template <class V, class T>
constexpr Alternative<V> unit(std::string_view name) {
  // A captureless lambda converts to a plain function pointer, which lets the entry sit in the
  // static constexpr arrays below; it yields V holding a value-initialized T.
  return {name, false, [](const Json&) -> Result<V> { return V{std::in_place_type<T>}; }};
}

// A variant with data: {"Name": data}, the data read by `Read`.
template <class V, auto Read>
constexpr Alternative<V> with_data(std::string_view name) {
  return {name, true, [](const Json& data) -> Result<V> {
            // T is deduced from Read's result, so the alternative built is whatever Read parses:
            // read_string_as<stop::Other> gives stop::Other.
            auto value = Read(data);
            // The error goes up unchanged; read_variant adds the type and variant name around it.
            if (!value) return std::unexpected(std::move(value.error()));
            using T = typename decltype(value)::value_type;
            return V{std::in_place_type<T>, std::move(*value)};
          }};
}

// The same for the alternatives of a union with a name table (core/wire/names.hpp): the name is
// the one its writer uses.
template <class V, class T>
constexpr Alternative<V> unit() {
  return unit<V, T>(wire_name_of<V, T>);
}

template <class V, auto Read>
constexpr Alternative<V> with_data() {
  // parsed_t recovers the parsed type from Read, so the name looked up is the one for the
  // alternative Read actually produces.
  return with_data<V, Read>(wire_name_of<V, parsed_t<decltype(Read)>>);
}

template <class V, std::size_t N>
Result<V> read_variant(const Json& doc, std::string_view type, const std::array<Alternative<V>, N>& alternatives) {
  // The assertion compares counts only; which alternatives an array lists is left to that array.
  static_assert(N == std::variant_size_v<V>, "every alternative needs its written name");
  std::string_view name;
  // Stays null for the bare-name form; the checks below use that to tell the two forms apart.
  const Json* data = nullptr;
  if (doc.is_string()) {
    name = doc.get_ref<const std::string&>();
  } else if (doc.is_object() && doc.size() == 1) {
    name = doc.begin().key();
    data = &doc.begin().value();
  } else {
    // A number, an array, an empty object or an object with two members all end here.
    return fail(std::string(type) + ": expected a variant name or an object with one member");
  }
  for (const auto& alternative : alternatives) {
    if (alternative.name != name) continue;
    if (alternative.has_data && data == nullptr) {
      return fail(std::string(type) + ": variant " + quote_literal(name) + " carries data and must be an object");
    }
    if (!alternative.has_data && data != nullptr) {
      return fail(std::string(type) + ": variant " + quote_literal(name) +
                  " carries no data and must be its bare name");
    }
    auto value = alternative.read(data != nullptr ? *data : doc);
    if (!value) {
      // Wraps the inner error, so a bad payload for a stop reason reads as StopReason: invalid
      // variant followed by the quoted name and the inner message.
      return std::unexpected(
          std::move(value.error()).context(std::string(type) + ": invalid variant " + quote_literal(name)));
    }
    return value;
  }
  return fail(std::string(type) + ": unknown variant " + quote_literal(name));
}

// Enumerations are written as the value's name.
template <class E, std::size_t N>
Result<E> read_enum(const Json& doc, std::string_view type, const std::array<E, N>& values) {
  // Unlike read_variant there is no count check: a value left out of the array cannot be read back
  // even if the writer produces it.
  if (!doc.is_string()) return fail(std::string(type) + ": expected a variant name");
  const auto& name = doc.get_ref<const std::string&>();
  for (const E value : values) {
    // Matches to_string's name exactly, trying each listed value in turn.
    if (to_string(value) == name) return value;
  }
  return fail(std::string(type) + ": unknown variant " + quote_literal(name));
}

// A variant whose one value is a string: {"Text": "..."}.
template <class T>
Result<T> read_string_as(const Json& data) {
  auto text = read_string(data);
  if (!text) return std::unexpected(std::move(text.error()));
  // T is built from the string by brace initialization, so it needs a constructor or first member
  // taking a std::string.
  return T{std::move(*text)};
}

// ---- Record companions ----

Result<outcome::Error> read_error_outcome(const Json& data) { return outcome::Error{data}; }

// ---- Records and events, by their field tables ----

// The alternative `S` of the union `V`, named as its writer tags it.
template <class V, class S>
Result<S> read_by_fields(const Json& doc) {
  return read_fields<S>(doc, wire_name_of<V, S>);
}

// Every element of an array; a failure names the element's kind and position.
template <class Parse>
auto read_numbered(const Json& doc, std::string_view type, std::string_view element, Parse parse)
    -> Result<std::vector<parsed_t<Parse>>> {
  // Every element must parse; the first failure stops the read, and positions count from zero, so
  // a bad second entry is reported as "log entry 1: ...".
  if (!doc.is_array()) return fail(std::string(type) + ": expected an array");
  std::vector<parsed_t<Parse>> items;
  items.reserve(doc.size());
  for (std::size_t index = 0; index < doc.size(); ++index) {
    auto item = parse(doc[index]);
    if (!item)
      return std::unexpected(std::move(item.error()).context(std::string(element) + " " + std::to_string(index)));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

Result<ModelSelector> read_model_selector(const Json& doc) {
  // Only the one named variant is accepted: a bare string, an object with two members or another
  // key fails, and the string inside goes to ModelSelector::named.
  const std::string expected = quote_literal(kNamedVariant);
  if (!doc.is_object() || doc.size() != 1)
    return fail("ModelSelector: expected an object with one member, " + expected);
  const auto member = doc.begin();
  if (member.key() != kNamedVariant)
    return fail("ModelSelector: unknown variant " + quote_literal(member.key()) + ", expected " + expected);
  auto name = read_string(member.value());
  if (!name) return std::unexpected(std::move(name.error()).context("ModelSelector: invalid variant " + expected));
  return ModelSelector::named(std::move(*name));
}

// These structure readers delegate to read_struct and the type's table in fields.hpp, so the read
// form follows the written one; wire:: qualification and the using declaration reach the same
// template.
Result<SamplingParams> read_sampling_params(const Json& doc) { return wire::read_struct<SamplingParams>(doc); }

Result<TokenBudget> read_token_budget(const Json& doc) { return wire::read_struct<TokenBudget>(doc); }

Result<ToolVersioning> read_tool_versioning(const Json& doc) { return wire::read_struct<ToolVersioning>(doc); }

Result<ToolSchema> read_tool_schema(const Json& doc) { return wire::read_struct<ToolSchema>(doc); }

Result<ToolCall> read_tool_call(const Json& doc) { return read_struct<ToolCall>(doc); }

Result<StopReason> read_stop_reason(const Json& doc) {
  // Built once at compile time; three stop reasons are bare names, and stop::Other carries its
  // text as the data of a one-member object.
  static constexpr std::array alternatives{
      unit<StopReason, stop::EndTurn>(),
      unit<StopReason, stop::ToolUse>(),
      unit<StopReason, stop::MaxTokens>(),
      with_data<StopReason, read_string_as<stop::Other>>(),
  };
  return read_variant(doc, "StopReason", alternatives);
}

Result<ModelOutput> read_model_output(const Json& doc) { return read_struct<ModelOutput>(doc); }

Result<ModelDelta> read_model_delta(const Json& doc) {
  // Every delta carries data, so a bare name is always rejected here.
  static constexpr std::array alternatives{
      with_data<ModelDelta, read_string_as<delta::Text>>(),
      with_data<ModelDelta, read_string_as<delta::Reasoning>>(),
      with_data<ModelDelta, read_struct<delta::ToolCallStart>>(),
      with_data<ModelDelta, read_struct<delta::ToolCallArgsDelta>>(),
      with_data<ModelDelta, read_struct<delta::ToolCallEnd>>(),
  };
  return read_variant(doc, "ModelDelta", alternatives);
}

Result<Usage> read_usage(const Json& doc) { return read_struct<Usage>(doc); }

Result<TodoItem> read_todo_item(const Json& doc) { return read_struct<TodoItem>(doc); }

Result<SeqRange> read_seq_range(const Json& doc) { return read_struct<SeqRange>(doc); }

Result<SummaryCoverage> read_summary_coverage(const Json& doc) {
  static constexpr std::array alternatives{
      unit<SummaryCoverage, coverage::Complete>(),
      with_data<SummaryCoverage, read_struct<coverage::Partial>>(),
  };
  return read_variant(doc, "SummaryCoverage", alternatives);
}

Result<OpOutcome> read_op_outcome(const Json& doc) {
  // The Error payload is kept as the raw Json value with no checks, so any JSON is accepted there;
  // Cancelled goes through its table.
  static constexpr std::array alternatives{
      unit<OpOutcome, outcome::Ok>(),
      with_data<OpOutcome, read_error_outcome>(),
      with_data<OpOutcome, read_struct<outcome::Cancelled>>(),
  };
  return read_variant(doc, "OpOutcome", alternatives);
}

Result<RoutingDecision> read_routing_decision(const Json& doc) { return read_struct<RoutingDecision>(doc); }

Result<OpMeta> read_op_meta(const Json& doc) { return read_struct<OpMeta>(doc); }

Result<VersionRef> read_version_ref(const Json& doc) { return read_struct<VersionRef>(doc); }

Result<HookPhase> read_hook_phase(const Json& doc) {
  // Every HookPhase value the writer can produce has to be listed, or its name reads back as an
  // unknown variant.
  static constexpr std::array phases{HookPhase::SessionStart, HookPhase::PreTool, HookPhase::PostTool,
                                     HookPhase::Compaction, HookPhase::Stop};
  return read_enum(doc, "HookPhase", phases);
}

Result<Decision> read_decision(const Json& doc) {
  static constexpr std::array alternatives{
      unit<Decision, decision::Allow>(),
      with_data<Decision, read_struct<decision::Deny>>(),
  };
  return read_variant(doc, "Decision", alternatives);
}

Result<SteerMode> read_steer_mode(const Json& doc) {
  // As with HookPhase, this list must name each SteerMode value for that value to be readable.
  static constexpr std::array modes{SteerMode::Queue, SteerMode::Interrupt, SteerMode::AppendAndContinue};
  return read_enum(doc, "SteerMode", modes);
}

Result<Record> read_record(const Json& doc) {
  // In the order of the variant, which the static_assert in `read_variant` counts; the names
  // come from the writer's table.
  static constexpr std::array alternatives{
      with_data<Record, read_by_fields<Record, record::UserMessage>>(),
      with_data<Record, read_by_fields<Record, record::ModelOutput>>(),
      with_data<Record, read_by_fields<Record, record::ToolResult>>(),
      with_data<Record, read_by_fields<Record, record::Summary>>(),
      with_data<Record, read_by_fields<Record, record::SkillActivated>>(),
      with_data<Record, read_by_fields<Record, record::Plan>>(),
      with_data<Record, read_by_fields<Record, record::TodoList>>(),
      with_data<Record, read_by_fields<Record, record::Hook>>(),
      with_data<Record, read_by_fields<Record, record::OpEnded>>(),
  };
  return read_variant(doc, "Record", alternatives);
}

Result<LogEntry> read_log_entry(const Json& doc) { return read_struct<LogEntry>(doc); }

Result<Event> read_event(const Json& doc) {
  // UserAbort and CompactContext carry no data, so in this array they alone are read as bare
  // names; all others go through their field tables.
  static constexpr std::array alternatives{
      with_data<Event, read_by_fields<Event, event::UserInput>>(),
      unit<Event, event::UserAbort>(),
      unit<Event, event::CompactContext>(),
      with_data<Event, read_by_fields<Event, event::ModelOverride>>(),
      with_data<Event, read_by_fields<Event, event::PlanAccepted>>(),
      with_data<Event, read_by_fields<Event, event::TodoUpdated>>(),
      with_data<Event, read_by_fields<Event, event::HookFired>>(),
      with_data<Event, read_by_fields<Event, event::ModelDelta>>(),
      with_data<Event, read_by_fields<Event, event::ModelDone>>(),
      with_data<Event, read_by_fields<Event, event::ModelError>>(),
      with_data<Event, read_by_fields<Event, event::CapabilityChunk>>(),
      with_data<Event, read_by_fields<Event, event::CapabilityDone>>(),
      with_data<Event, read_by_fields<Event, event::CapabilityError>>(),
      with_data<Event, read_by_fields<Event, event::AgentDone>>(),
      with_data<Event, read_by_fields<Event, event::AgentError>>(),
      with_data<Event, read_by_fields<Event, event::UserAnswer>>(),
      with_data<Event, read_by_fields<Event, event::PermissionDecision>>(),
      with_data<Event, read_by_fields<Event, event::OpCancelled>>(),
      with_data<Event, read_by_fields<Event, event::Tick>>(),
  };
  return read_variant(doc, "Event", alternatives);
}

// The error context is "log entry" plus the zero-based index, added around the LogEntry error.
Result<Log> read_log(const Json& doc) { return read_numbered(doc, "Log", "log entry", read_log_entry); }

Result<std::vector<Event>> read_events(const Json& doc) { return read_numbered(doc, "Events", "event", read_event); }

}  // namespace zorv::core
