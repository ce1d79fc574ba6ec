/*
 * Parses the JSON forms of logs, records, events and their parts back into core types, each reader
 * returning a Result that carries the first failure with context. Plain structures use Fields,
 * which opens a StructReader over the expected member names, reads members in order and latches
 * the first error. Tagged unions use read_variant over a table of Alternative entries, each a
 * name, whether it carries data and a reader. Records and events are read generically from their
 * wire::FieldsOf tables through read_member overloads, and read_log and read_events read arrays,
 * naming the failing element's position.
 */
#include "core/log_read.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json_read.hpp"
#include "core/literal.hpp"
#include "core/wire_fields.hpp"
#include "core/wire_names.hpp"

namespace zorv::core {

namespace {

// ---- Plain values ----

Result<std::uint64_t> read_u64(const Json& value) { return read_unsigned(value); }

// Id, sequence and timestamp values are all the same unsigned 64-bit number wrapped in their type;
// a read error passes up unchanged.
Result<OpId> read_op_id(const Json& value) {
  auto number = read_u64(value);
  if (!number) return std::unexpected(std::move(number.error()));
  return OpId{*number};
}

Result<Seq> read_seq(const Json& value) {
  auto number = read_u64(value);
  if (!number) return std::unexpected(std::move(number.error()));
  return Seq{*number};
}

Result<Timestamp> read_timestamp(const Json& value) {
  auto number = read_u64(value);
  if (!number) return std::unexpected(std::move(number.error()));
  return Timestamp{*number};
}

// A dynamic value is taken as it is, whatever it holds.
Result<Json> read_any(const Json& value) { return value; }

// ---- Structures ----

template <class Parse>
using parsed_t = typename std::invoke_result_t<Parse, const Json&>::value_type;

// Reads the members of one structure. The first failure is kept and every later read returns a
// default value without looking, so a reader is one aggregate initialisation, members in field
// order (braced initialisers are evaluated left to right), followed by `finish`.
class Fields {
 public:
  // A failed open is latched like a failed member, so every later read returns a default and
  // finish reports the open error.
  Fields(const Json& doc, std::string_view type, std::initializer_list<std::string_view> names) {
    auto opened = StructReader::open(doc, type, names);
    if (opened) {
      reader_.emplace(std::move(*opened));
    } else {
      error_ = std::move(opened.error());
    }
  }

  template <class Parse>
  parsed_t<Parse> required(std::string_view field, Parse parse) {
    // Once an error is held, parsing is skipped, so a later member's error never replaces the
    // first; the default returned is thrown away by finish.
    if (error_) return parsed_t<Parse>{};
    auto value = read_required(*reader_, field, parse);
    if (!value) {
      error_ = std::move(value.error());
      return parsed_t<Parse>{};
    }
    return std::move(*value);
  }

  // Absent and null both give nothing.
  template <class Parse>
  std::optional<parsed_t<Parse>> optional(std::string_view field, Parse parse) {
    // After an earlier failure this returns nothing without reading, matching required above.
    if (error_) return std::nullopt;
    auto value = read_nullable(*reader_, field, parse);
    if (!value) {
      error_ = std::move(value.error());
      return std::nullopt;
    }
    return std::move(*value);
  }

  // Gives the built value only when nothing failed; otherwise the value assembled from defaults is
  // dropped and the first error returned.
  template <class T>
  Result<T> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  // Empty exactly when opening failed, and error_ is then set, so the reads above never reach the
  // empty reader.
  std::optional<StructReader> reader_;
  std::optional<Error> error_;
};

// ---- Tagged variants ----

template <class V>
struct Alternative {
  // Matched against the variant's written name; has_data decides which form is accepted, and read
  // gets the data, or the whole document for a bare name.
  std::string_view name;
  bool has_data;
  Result<V> (*read)(const Json& data);
};

// A variant without data: its bare name.
template <class V, class T>
constexpr Alternative<V> unit(std::string_view name) {
  // Ignores its input and default-constructs T inside V.
  return {name, false, [](const Json&) -> Result<V> { return V{std::in_place_type<T>}; }};
}

// A variant with data: {"Name": data}, the data read by `Read`.
template <class V, auto Read>
constexpr Alternative<V> with_data(std::string_view name) {
  // The alternative built is the result type of Read, so each data reader in a table returns the
  // type it stands for.
  return {name, true, [](const Json& data) -> Result<V> {
            auto value = Read(data);
            if (!value) return std::unexpected(std::move(value.error()));
            using T = typename decltype(value)::value_type;
            return V{std::in_place_type<T>, std::move(*value)};
          }};
}

// The same for the alternatives of a union with a name table (core/wire_names.hpp): the name is
// the one its writer uses.
template <class V, class T>
constexpr Alternative<V> unit() {
  // Taking the name from wire_name_of keeps reader and writer on one table of names.
  return unit<V, T>(wire_name_of<V, T>);
}

template <class V, auto Read>
constexpr Alternative<V> with_data() {
  // The name is looked up by the result type of Read, so a reader returning the wrong type reads
  // under another alternative's name.
  return with_data<V, Read>(wire_name_of<V, parsed_t<decltype(Read)>>);
}

template <class V, std::size_t N>
Result<V> read_variant(const Json& doc, std::string_view type, const std::array<Alternative<V>, N>& alternatives) {
  // Checks only how many alternatives there are, not which types they name.
  static_assert(N == std::variant_size_v<V>, "every alternative needs its written name");
  std::string_view name;
  const Json* data = nullptr;
  // Two forms are accepted: a bare string, or an object with exactly one member.
  // {"Deny":{"reason":"r"}} gives name Deny and the inner object as data; {} or an object with two
  // members fails.
  if (doc.is_string()) {
    name = doc.get_ref<const std::string&>();
  } else if (doc.is_object() && doc.size() == 1) {
    name = doc.begin().key();
    data = &doc.begin().value();
  } else {
    return fail(std::string(type) + ": expected a variant name or an object with one member");
  }
  // Search by name in table order; the first match decides.
  for (const auto& alternative : alternatives) {
    if (alternative.name != name) continue;
    // A form that does not match the alternative is rejected rather than adapted.
    if (alternative.has_data && data == nullptr) {
      return fail(std::string(type) + ": variant " + quote_literal(name) + " carries data and must be an object");
    }
    if (!alternative.has_data && data != nullptr) {
      return fail(std::string(type) + ": variant " + quote_literal(name) + " carries no data and must be its bare name");
    }
    // A unit reader receives the string document itself.
    auto value = alternative.read(data != nullptr ? *data : doc);
    if (!value) {
      // The inner error gains context naming the union and the variant, e.g. Decision and "Deny".
      return std::unexpected(std::move(value.error()).context(std::string(type) + ": invalid variant " + quote_literal(name)));
    }
    return value;
  }
  return fail(std::string(type) + ": unknown variant " + quote_literal(name));
}

// Enumerations are written as the value's name.
template <class E, std::size_t N>
Result<E> read_enum(const Json& doc, std::string_view type, const std::array<E, N>& values) {
  // Each listed value is compared by its to_string name, so a value left out of the array can
  // never be read.
  if (!doc.is_string()) return fail(std::string(type) + ": expected a variant name");
  const auto& name = doc.get_ref<const std::string&>();
  for (const E value : values) {
    if (to_string(value) == name) return value;
  }
  return fail(std::string(type) + ": unknown variant " + quote_literal(name));
}

// A variant whose one value is a string: {"Text": "..."}.
template <class T>
Result<T> read_string_as(const Json& data) {
  // E.g. {"Other": "x"} read with T stop::Other gives stop::Other holding "x".
  auto text = read_string(data);
  if (!text) return std::unexpected(std::move(text.error()));
  return T{std::move(*text)};
}

// ---- Model vocabulary ----

Result<delta::ToolCallStart> read_tool_call_start(const Json& doc) {
  // Members are read in braced-initialiser order, which here follows the names passed to Fields.
  Fields f(doc, "ToolCallStart", {"id", "name"});
  delta::ToolCallStart value{f.required("id", read_string), f.required("name", read_string)};
  return f.finish(std::move(value));
}

Result<delta::ToolCallArgsDelta> read_tool_call_args_delta(const Json& doc) {
  Fields f(doc, "ToolCallArgsDelta", {"id", "json_fragment"});
  delta::ToolCallArgsDelta value{f.required("id", read_string), f.required("json_fragment", read_string)};
  return f.finish(std::move(value));
}

Result<delta::ToolCallEnd> read_tool_call_end(const Json& doc) {
  Fields f(doc, "ToolCallEnd", {"id"});
  delta::ToolCallEnd value{f.required("id", read_string)};
  return f.finish(std::move(value));
}

// Each list element is read as a ToolCall; how a failing element is reported is up to read_list.
Result<std::vector<ToolCall>> read_tool_calls(const Json& doc) { return read_list(doc, read_tool_call); }

// ---- Record companions ----

Result<coverage::Partial> read_partial_coverage(const Json& doc) {
  Fields f(doc, "Partial", {"reason"});
  coverage::Partial value{f.required("reason", read_string)};
  return f.finish(std::move(value));
}

// The error data is kept as it is, whatever JSON it holds, and cannot fail.
Result<outcome::Error> read_error_outcome(const Json& data) { return outcome::Error{data}; }

Result<outcome::Cancelled> read_cancelled_outcome(const Json& doc) {
  Fields f(doc, "Cancelled", {"partial"});
  // partial is required; its value is taken as it is, so a call that streamed nothing is written
  // with a null value here.
  outcome::Cancelled value{f.required("partial", read_any)};
  return f.finish(std::move(value));
}

Result<std::vector<TodoItem>> read_todo_items(const Json& doc) { return read_list(doc, read_todo_item); }

// ---- Event companions ----

Result<decision::Deny> read_deny(const Json& doc) {
  Fields f(doc, "Deny", {"reason"});
  decision::Deny value{f.required("reason", read_string)};
  return f.finish(std::move(value));
}

// ---- Records and events, by their field tables ----

// The reader of a member of type `T`.
Result<std::string> read_member(std::type_identity<std::string>, const Json& doc) { return read_string(doc); }
// The tag type selects the reader, so a field table's member type picks its parser at compile
// time; a member type with no overload here fails to compile.
Result<std::uint32_t> read_member(std::type_identity<std::uint32_t>, const Json& doc) { return read_u32(doc); }
Result<OpId> read_member(std::type_identity<OpId>, const Json& doc) { return read_op_id(doc); }
Result<Json> read_member(std::type_identity<Json>, const Json& doc) { return read_any(doc); }
Result<ModelOutput> read_member(std::type_identity<ModelOutput>, const Json& doc) { return read_model_output(doc); }
Result<SeqRange> read_member(std::type_identity<SeqRange>, const Json& doc) { return read_seq_range(doc); }
Result<SummaryCoverage> read_member(std::type_identity<SummaryCoverage>, const Json& doc) {
  return read_summary_coverage(doc);
}
Result<ModelSelector> read_member(std::type_identity<ModelSelector>, const Json& doc) { return read_model_selector(doc); }
Result<OpOutcome> read_member(std::type_identity<OpOutcome>, const Json& doc) { return read_op_outcome(doc); }
Result<OpMeta> read_member(std::type_identity<OpMeta>, const Json& doc) { return read_op_meta(doc); }
Result<VersionRef> read_member(std::type_identity<VersionRef>, const Json& doc) { return read_version_ref(doc); }
Result<HookPhase> read_member(std::type_identity<HookPhase>, const Json& doc) { return read_hook_phase(doc); }
Result<std::vector<TodoItem>> read_member(std::type_identity<std::vector<TodoItem>>, const Json& doc) {
  return read_todo_items(doc);
}
Result<Timestamp> read_member(std::type_identity<Timestamp>, const Json& doc) { return read_timestamp(doc); }
Result<SteerMode> read_member(std::type_identity<SteerMode>, const Json& doc) { return read_steer_mode(doc); }
Result<ModelDelta> read_member(std::type_identity<ModelDelta>, const Json& doc) { return read_model_delta(doc); }
Result<Usage> read_member(std::type_identity<Usage>, const Json& doc) { return read_usage(doc); }
Result<Decision> read_member(std::type_identity<Decision>, const Json& doc) { return read_decision(doc); }

// Reads one member into `value`; an optional one may be missing or null, whichever form its
// writer uses.
template <class S, class M>
void read_field(Fields& fields, S& value, const wire::Field<S, M>& field) {
  // A member declared optional is read as nullable, by the reader of its inner type; any other
  // member is required.
  if constexpr (wire::is_optional<M>) {
    const auto read = [](const Json& doc) { return read_member(std::type_identity<typename M::value_type>{}, doc); };
    value.*field.member = fields.optional(field.name, read);
  } else {
    const auto read = [](const Json& doc) { return read_member(std::type_identity<M>{}, doc); };
    value.*field.member = fields.required(field.name, read);
  }
}

// The alternative `S` of the union `V` read by its field table, members in table order.
template <class V, class S>
Result<S> read_by_fields(const Json& doc) {
  // The table drives both steps: its names open the reader, then its members are read in table
  // order.
  constexpr const auto& table = wire::FieldsOf<S>::fields;
  Fields fields =
      std::apply([&](const auto&... field) { return Fields(doc, wire_name_of<V, S>, {field.name...}); }, table);
  // Value-initialised first, so members absent from the table keep their defaults.
  S value{};
  std::apply([&](const auto&... field) { (read_field(fields, value, field), ...); }, table);
  return fields.finish(std::move(value));
}

// Every element of an array; a failure names the element's kind and position.
template <class Parse>
auto read_numbered(const Json& doc, std::string_view type, std::string_view element, Parse parse)
    -> Result<std::vector<parsed_t<Parse>>> {
  // A failing element gets its kind and index as context, e.g. the third entry of a log fails with
  // "log entry 2".
  if (!doc.is_array()) return fail(std::string(type) + ": expected an array");
  std::vector<parsed_t<Parse>> items;
  items.reserve(doc.size());
  for (std::size_t index = 0; index < doc.size(); ++index) {
    auto item = parse(doc[index]);
    if (!item) return std::unexpected(std::move(item.error()).context(std::string(element) + " " + std::to_string(index)));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

// args are taken as any JSON; id and name must be strings.
Result<ToolCall> read_tool_call(const Json& doc) {
  Fields f(doc, "ToolCall", {"id", "name", "args"});
  ToolCall value{f.required("id", read_string), f.required("name", read_string), f.required("args", read_any)};
  return f.finish(std::move(value));
}

Result<StopReason> read_stop_reason(const Json& doc) {
  // Three bare-name stop reasons and Other, which carries a string.
  static constexpr std::array alternatives{
      unit<StopReason, stop::EndTurn>(),
      unit<StopReason, stop::ToolUse>(),
      unit<StopReason, stop::MaxTokens>(),
      with_data<StopReason, read_string_as<stop::Other>>(),
  };
  return read_variant(doc, "StopReason", alternatives);
}

Result<ModelOutput> read_model_output(const Json& doc) {
  Fields f(doc, "ModelOutput", {"text", "reasoning", "tool_calls", "stop"});
  // Only reasoning may be absent or null; text, tool_calls and stop are required.
  ModelOutput value{f.required("text", read_string), f.optional("reasoning", read_string),
                    f.required("tool_calls", read_tool_calls), f.required("stop", read_stop_reason)};
  return f.finish(std::move(value));
}

Result<ModelDelta> read_model_delta(const Json& doc) {
  static constexpr std::array alternatives{
      with_data<ModelDelta, read_string_as<delta::Text>>(),
      with_data<ModelDelta, read_string_as<delta::Reasoning>>(),
      with_data<ModelDelta, read_tool_call_start>(),
      with_data<ModelDelta, read_tool_call_args_delta>(),
      with_data<ModelDelta, read_tool_call_end>(),
  };
  return read_variant(doc, "ModelDelta", alternatives);
}

Result<Usage> read_usage(const Json& doc) {
  Fields f(doc, "Usage", {"input_tokens", "output_tokens", "extra"});
  // Token counts are unsigned 64-bit numbers; extra is any JSON.
  Usage value{f.required("input_tokens", read_u64), f.required("output_tokens", read_u64), f.required("extra", read_any)};
  return f.finish(std::move(value));
}

Result<TodoItem> read_todo_item(const Json& doc) {
  Fields f(doc, "TodoItem", {"text", "done"});
  TodoItem value{f.required("text", read_string), f.required("done", read_bool)};
  return f.finish(std::move(value));
}

Result<SeqRange> read_seq_range(const Json& doc) {
  Fields f(doc, "SeqRange", {"start", "end"});
  // Both bounds are read as plain sequence numbers; nothing here checks that start is at most end.
  SeqRange value{f.required("start", read_seq), f.required("end", read_seq)};
  return f.finish(std::move(value));
}

Result<SummaryCoverage> read_summary_coverage(const Json& doc) {
  static constexpr std::array alternatives{
      unit<SummaryCoverage, coverage::Complete>(),
      with_data<SummaryCoverage, read_partial_coverage>(),
  };
  return read_variant(doc, "SummaryCoverage", alternatives);
}

Result<OpOutcome> read_op_outcome(const Json& doc) {
  static constexpr std::array alternatives{
      unit<OpOutcome, outcome::Ok>(),
      with_data<OpOutcome, read_error_outcome>(),
      with_data<OpOutcome, read_cancelled_outcome>(),
  };
  return read_variant(doc, "OpOutcome", alternatives);
}

Result<RoutingDecision> read_routing_decision(const Json& doc) {
  Fields f(doc, "RoutingDecision", {"selector", "reasons", "inputs"});
  RoutingDecision value{f.required("selector", read_model_selector), f.required("reasons", read_string_list),
                        f.required("inputs", read_any)};
  return f.finish(std::move(value));
}

Result<OpMeta> read_op_meta(const Json& doc) {
  Fields f(doc, "OpMeta", {"started_at", "ended_at", "model", "routing", "usage", "extra"});
  // The two timestamps and extra are required; model, routing and usage may be absent or null.
  OpMeta value{f.required("started_at", read_timestamp), f.required("ended_at", read_timestamp),
               f.optional("model", read_model_selector),  f.optional("routing", read_routing_decision),
               f.optional("usage", read_usage),           f.required("extra", read_any)};
  return f.finish(std::move(value));
}

Result<VersionRef> read_version_ref(const Json& doc) {
  Fields f(doc, "VersionRef", {"object", "version"});
  VersionRef value{f.required("object", read_string), f.required("version", read_string)};
  return f.finish(std::move(value));
}

Result<HookPhase> read_hook_phase(const Json& doc) {
  // Only the phases listed here can be read; to_string supplies each one's name.
  static constexpr std::array phases{HookPhase::SessionStart, HookPhase::PreTool, HookPhase::PostTool,
                                     HookPhase::Compaction, HookPhase::Stop};
  return read_enum(doc, "HookPhase", phases);
}

Result<Decision> read_decision(const Json& doc) {
  static constexpr std::array alternatives{
      unit<Decision, decision::Allow>(),
      with_data<Decision, read_deny>(),
  };
  return read_variant(doc, "Decision", alternatives);
}

Result<SteerMode> read_steer_mode(const Json& doc) {
  // Same scheme as hook phases: the listed modes matched by name.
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

Result<LogEntry> read_log_entry(const Json& doc) {
  // seq, at and record are all required; the record is itself a one-member tagged object.
  Fields f(doc, "LogEntry", {"seq", "at", "record"});
  LogEntry value{f.required("seq", read_seq), f.required("at", read_timestamp), f.required("record", read_record)};
  return f.finish(std::move(value));
}

Result<Event> read_event(const Json& doc) {
  // UserAbort and CompactContext are bare names; every other event is an object read through its
  // field table.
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

// Entries are returned in array order as read; the first failing entry stops the read.
Result<Log> read_log(const Json& doc) { return read_numbered(doc, "Log", "log entry", read_log_entry); }

// Events are read the same way, a failure naming the event's index.
Result<std::vector<Event>> read_events(const Json& doc) { return read_numbered(doc, "Events", "event", read_event); }

}  // namespace zorv::core
