#include "core/wire/log_read.hpp"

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

#include "base/json_read.hpp"
#include "base/literal.hpp"
#include "core/wire/wire_fields.hpp"
#include "core/wire/wire_names.hpp"

namespace zorv::core {

namespace {

// ---- Plain values ----

Result<std::uint64_t> read_u64(const Json& value) { return read_unsigned(value); }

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
    if (error_) return std::nullopt;
    auto value = read_nullable(*reader_, field, parse);
    if (!value) {
      error_ = std::move(value.error());
      return std::nullopt;
    }
    return std::move(*value);
  }

  template <class T>
  Result<T> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  std::optional<StructReader> reader_;
  std::optional<Error> error_;
};

// ---- Tagged variants ----

template <class V>
struct Alternative {
  std::string_view name;
  bool has_data;
  Result<V> (*read)(const Json& data);
};

// A variant without data: its bare name.
template <class V, class T>
constexpr Alternative<V> unit(std::string_view name) {
  return {name, false, [](const Json&) -> Result<V> { return V{std::in_place_type<T>}; }};
}

// A variant with data: {"Name": data}, the data read by `Read`.
template <class V, auto Read>
constexpr Alternative<V> with_data(std::string_view name) {
  return {name, true, [](const Json& data) -> Result<V> {
            auto value = Read(data);
            if (!value) return std::unexpected(std::move(value.error()));
            using T = typename decltype(value)::value_type;
            return V{std::in_place_type<T>, std::move(*value)};
          }};
}

// The same for the alternatives of a union with a name table (core/wire/wire_names.hpp): the name is
// the one its writer uses.
template <class V, class T>
constexpr Alternative<V> unit() {
  return unit<V, T>(wire_name_of<V, T>);
}

template <class V, auto Read>
constexpr Alternative<V> with_data() {
  return with_data<V, Read>(wire_name_of<V, parsed_t<decltype(Read)>>);
}

template <class V, std::size_t N>
Result<V> read_variant(const Json& doc, std::string_view type, const std::array<Alternative<V>, N>& alternatives) {
  static_assert(N == std::variant_size_v<V>, "every alternative needs its written name");
  std::string_view name;
  const Json* data = nullptr;
  if (doc.is_string()) {
    name = doc.get_ref<const std::string&>();
  } else if (doc.is_object() && doc.size() == 1) {
    name = doc.begin().key();
    data = &doc.begin().value();
  } else {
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
  auto text = read_string(data);
  if (!text) return std::unexpected(std::move(text.error()));
  return T{std::move(*text)};
}

// ---- Model vocabulary ----

Result<std::vector<ToolCall>> read_tool_calls(const Json& doc) { return read_list(doc, read_tool_call); }

// ---- Record companions ----

Result<outcome::Error> read_error_outcome(const Json& data) { return outcome::Error{data}; }

Result<std::vector<TodoItem>> read_todo_items(const Json& doc) { return read_list(doc, read_todo_item); }

// ---- Event companions ----

// ---- Records and events, by their field tables ----

// The reader of a member of type `T`.
Result<std::string> read_member(std::type_identity<std::string>, const Json& doc) { return read_string(doc); }
Result<std::uint32_t> read_member(std::type_identity<std::uint32_t>, const Json& doc) { return read_u32(doc); }
Result<OpId> read_member(std::type_identity<OpId>, const Json& doc) { return read_op_id(doc); }
Result<Json> read_member(std::type_identity<Json>, const Json& doc) { return read_any(doc); }
Result<ModelOutput> read_member(std::type_identity<ModelOutput>, const Json& doc) { return read_model_output(doc); }
Result<SeqRange> read_member(std::type_identity<SeqRange>, const Json& doc) { return read_seq_range(doc); }
Result<SummaryCoverage> read_member(std::type_identity<SummaryCoverage>, const Json& doc) {
  return read_summary_coverage(doc);
}
Result<ModelSelector> read_member(std::type_identity<ModelSelector>, const Json& doc) {
  return read_model_selector(doc);
}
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
Result<std::uint64_t> read_member(std::type_identity<std::uint64_t>, const Json& doc) { return read_u64(doc); }
Result<bool> read_member(std::type_identity<bool>, const Json& doc) { return read_bool(doc); }
Result<Seq> read_member(std::type_identity<Seq>, const Json& doc) { return read_seq(doc); }
Result<std::vector<std::string>> read_member(std::type_identity<std::vector<std::string>>, const Json& doc) {
  return read_string_list(doc);
}
Result<std::vector<ToolCall>> read_member(std::type_identity<std::vector<ToolCall>>, const Json& doc) {
  return read_tool_calls(doc);
}
Result<StopReason> read_member(std::type_identity<StopReason>, const Json& doc) { return read_stop_reason(doc); }
Result<RoutingDecision> read_member(std::type_identity<RoutingDecision>, const Json& doc) {
  return read_routing_decision(doc);
}
Result<Record> read_member(std::type_identity<Record>, const Json& doc) { return read_record(doc); }

// Reads one member into `value`; an optional one may be missing or null, whichever form its
// writer uses.
template <class S, class M>
void read_field(Fields& fields, S& value, const wire::Field<S, M>& field) {
  if constexpr (wire::is_optional<M>) {
    const auto read = [](const Json& doc) { return read_member(std::type_identity<typename M::value_type>{}, doc); };
    value.*field.member = fields.optional(field.name, read);
  } else {
    const auto read = [](const Json& doc) { return read_member(std::type_identity<M>{}, doc); };
    value.*field.member = fields.required(field.name, read);
  }
}

// A value read by its field table, members in table order; `type` names it in errors.
template <class S>
Result<S> read_fields(const Json& doc, std::string_view type) {
  constexpr const auto& table = wire::FieldsOf<S>::fields;
  Fields fields = std::apply([&](const auto&... field) { return Fields(doc, type, {field.name...}); }, table);
  S value{};
  std::apply([&](const auto&... field) { (read_field(fields, value, field), ...); }, table);
  return fields.finish(std::move(value));
}

// The alternative `S` of the union `V`, named as its writer tags it.
template <class V, class S>
Result<S> read_by_fields(const Json& doc) {
  return read_fields<S>(doc, wire_name_of<V, S>);
}

// A structure with a written type name in its table.
template <class S>
Result<S> read_struct(const Json& doc) {
  return read_fields<S>(doc, wire::FieldsOf<S>::name);
}

// Every element of an array; a failure names the element's kind and position.
template <class Parse>
auto read_numbered(const Json& doc, std::string_view type, std::string_view element, Parse parse)
    -> Result<std::vector<parsed_t<Parse>>> {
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

Result<ToolCall> read_tool_call(const Json& doc) { return read_struct<ToolCall>(doc); }

Result<StopReason> read_stop_reason(const Json& doc) {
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

Result<Log> read_log(const Json& doc) { return read_numbered(doc, "Log", "log entry", read_log_entry); }

Result<std::vector<Event>> read_events(const Json& doc) { return read_numbered(doc, "Events", "event", read_event); }

}  // namespace zorv::core
