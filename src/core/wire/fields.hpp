/*
 * Maps each record, event and nested structure to an ordered JSON object through compile-time
 * tuples of member pointers, then writes a value by walking its tuple. `field` and `field_or`
 * build the entries, and `FieldsOf<S>` holds one tuple per type; nested structures also carry a
 * `name`, which marks them as written by table. `write_fields` expands the tuple with `std::apply`
 * and calls `write_field` once per entry. `write_field` applies the `Absent` rule to optional
 * members, and `member_form` picks the written form of each member type, recursing into vectors,
 * pairs and tabled structures.
 */
#pragma once
// The written form of each record and event, and of the structures inside them, field by field:
// its members in declaration order, each with its written name and, for an optional member, whether
// an absent value is written as null or left out. The writers (below) and the readers
// (core/wire/field_read.hpp) both walk these tables, so a field's name and place are written once.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/event.hpp"
#include "core/record.hpp"
#include "core/wire/json_write.hpp"

namespace zorv::core::wire {

// How an optional member without a value is written. A reader takes both forms either way.
enum class Absent { Null, Omitted };

// One table entry, pairing the written key with a pointer to the member of S it is read from and
// written to. The key is a string_view, so it has to point at storage that outlives the table;
// every entry here passes a string literal.
template <class S, class M>
struct Field {
  std::string_view name;
  // Dereferenced with `.*` in write_field; M is the member's declared type, optional wrapper
  // included.
  M S::*member;
  // Consulted by write_field only when M is a std::optional; on any other member it has no effect
  // on writing.
  Absent absent = Absent::Null;
  // What a reader takes when the member is missing; without one a missing member is an error.
  // Documents written before a member existed read with it.
  M (*fallback)() = nullptr;
};

// Builds an entry without a fallback, so a reader rejects a document that lacks the key. S and M
// come from the member pointer: field("text", &R::text) on a std::string member gives Field<R,
// std::string>.
template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member, Absent absent = Absent::Null) {
  // Aggregate initialization leaves fallback null.
  return {name, member, absent};
}

// A member that readers may find missing, and then take as `fallback()`.
template <class S, class M>
constexpr Field<S, M> field_or(std::string_view name, M S::*member, std::type_identity_t<M> (*fallback)()) {
  // std::type_identity_t keeps the fallback out of deduction, so M is taken from the member
  // pointer alone and a captureless lambda can be passed and converted to the function pointer.
  // Such entries always write an empty optional as null.
  return {name, member, Absent::Null, fallback};
}

// Compile-time tests for member_form and write_field; each is false except for its one partial
// specialization, so std::optional<int> counts as an optional but a type derived from it does not.
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool is_pair = false;
template <class A, class B>
inline constexpr bool is_pair<std::pair<A, B>> = true;

// Defined for each record and each event that carries data: `fields`, a tuple of Field in
// declaration order.
template <class S>
struct FieldsOf;

// Record and event tables carry no `name`, so member_form's `requires` branch does not pick them
// up; a record met as a member goes through write_value instead.
template <>
struct FieldsOf<record::UserMessage> {
  using R = record::UserMessage;
  // The order inside each tuple is the key order of the written object, since write_fields calls
  // write_field left to right.
  static constexpr auto fields = std::tuple{field("text", &R::text), field("est_tokens", &R::est_tokens)};
};

template <>
struct FieldsOf<record::ModelOutput> {
  using R = record::ModelOutput;
  static constexpr auto fields =
      std::tuple{field("op", &R::op), field("output", &R::output), field("est_tokens", &R::est_tokens)};
};

template <>
struct FieldsOf<record::ToolResult> {
  using R = record::ToolResult;
  // Unlike most optional fields, an absent version leaves no key behind.
  static constexpr auto fields = std::tuple{field("op", &R::op),
                                            field("name", &R::name),
                                            field("call_id", &R::call_id),
                                            field("result", &R::result),
                                            field("version", &R::version, Absent::Omitted),
                                            field("est_tokens", &R::est_tokens)};
};

// A reader given the array form expects the member values in exactly this order, so moving an
// entry here changes that layout as well as the key order.
template <>
struct FieldsOf<record::Summary> {
  using R = record::Summary;
  static constexpr auto fields = std::tuple{field("op", &R::op),
                                            field("text", &R::text),
                                            field("summary_of", &R::summary_of),
                                            field("coverage", &R::coverage),
                                            field("tier", &R::tier),
                                            field("est_tokens_in", &R::est_tokens_in),
                                            field("est_tokens_out", &R::est_tokens_out)};
};

template <>
struct FieldsOf<record::SkillActivated> {
  using R = record::SkillActivated;
  static constexpr auto fields =
      std::tuple{field("id", &R::id), field("title", &R::title), field("summary", &R::summary),
                 field("instructions", &R::instructions), field("est_tokens", &R::est_tokens)};
};

template <>
struct FieldsOf<record::Plan> {
  using R = record::Plan;
  static constexpr auto fields = std::tuple{field("text", &R::text), field("est_tokens", &R::est_tokens)};
};

template <>
struct FieldsOf<record::TodoList> {
  using R = record::TodoList;
  static constexpr auto fields = std::tuple{field("items", &R::items), field("est_tokens", &R::est_tokens)};
};

template <>
struct FieldsOf<record::Hook> {
  using R = record::Hook;
  static constexpr auto fields = std::tuple{field("phase", &R::phase), field("name", &R::name),
                                            field("result", &R::result), field("est_tokens", &R::est_tokens)};
};

template <>
struct FieldsOf<record::OpEnded> {
  using R = record::OpEnded;
  static constexpr auto fields =
      std::tuple{field("op", &R::op), field("outcome", &R::outcome), field("meta", &R::meta)};
};

template <>
struct FieldsOf<event::UserInput> {
  using E = event::UserInput;
  static constexpr auto fields =
      std::tuple{field("content", &E::content), field("mode", &E::mode), field("est_tokens", &E::est_tokens)};
};

template <>
struct FieldsOf<event::ModelOverride> {
  static constexpr auto fields = std::tuple{field("selector", &event::ModelOverride::selector)};
};

template <>
struct FieldsOf<event::PlanAccepted> {
  using E = event::PlanAccepted;
  static constexpr auto fields = std::tuple{field("text", &E::text), field("est_tokens", &E::est_tokens)};
};

template <>
struct FieldsOf<event::TodoUpdated> {
  using E = event::TodoUpdated;
  static constexpr auto fields = std::tuple{field("items", &E::items), field("est_tokens", &E::est_tokens)};
};

template <>
struct FieldsOf<event::HookFired> {
  using E = event::HookFired;
  static constexpr auto fields = std::tuple{field("phase", &E::phase), field("name", &E::name),
                                            field("result", &E::result), field("est_tokens", &E::est_tokens)};
};

template <>
struct FieldsOf<event::ModelDelta> {
  using E = event::ModelDelta;
  static constexpr auto fields = std::tuple{field("op", &E::op), field("delta", &E::delta)};
};

template <>
struct FieldsOf<event::ModelDone> {
  using E = event::ModelDone;
  static constexpr auto fields = std::tuple{field("op", &E::op), field("output", &E::output), field("usage", &E::usage),
                                            field("est_tokens", &E::est_tokens)};
};

template <>
struct FieldsOf<event::ModelError> {
  using E = event::ModelError;
  static constexpr auto fields = std::tuple{field("op", &E::op), field("error", &E::error)};
};

template <>
struct FieldsOf<event::CapabilityChunk> {
  using E = event::CapabilityChunk;
  static constexpr auto fields = std::tuple{field("op", &E::op), field("chunk", &E::chunk)};
};

// A capability event writes an absent version as null, where a tool result record leaves it out.
template <>
struct FieldsOf<event::CapabilityDone> {
  using E = event::CapabilityDone;
  static constexpr auto fields = std::tuple{field("op", &E::op), field("result", &E::result),
                                            field("version", &E::version), field("est_tokens", &E::est_tokens)};
};

template <>
struct FieldsOf<event::CapabilityError> {
  using E = event::CapabilityError;
  static constexpr auto fields = std::tuple{field("op", &E::op), field("error", &E::error),
                                            field("conflict", &E::conflict), field("est_tokens", &E::est_tokens)};
};

template <>
struct FieldsOf<event::AgentDone> {
  using E = event::AgentDone;
  static constexpr auto fields =
      std::tuple{field("op", &E::op), field("result", &E::result), field("est_tokens", &E::est_tokens)};
};

template <>
struct FieldsOf<event::AgentError> {
  using E = event::AgentError;
  static constexpr auto fields =
      std::tuple{field("op", &E::op), field("error", &E::error), field("est_tokens", &E::est_tokens)};
};

template <>
struct FieldsOf<event::UserAnswer> {
  using E = event::UserAnswer;
  static constexpr auto fields =
      std::tuple{field("op", &E::op), field("answer", &E::answer), field("est_tokens", &E::est_tokens)};
};

template <>
struct FieldsOf<event::PermissionDecision> {
  using E = event::PermissionDecision;
  static constexpr auto fields =
      std::tuple{field("op", &E::op), field("decision", &E::decision), field("est_tokens", &E::est_tokens)};
};

template <>
struct FieldsOf<event::OpCancelled> {
  static constexpr auto fields = std::tuple{field("op", &event::OpCancelled::op)};
};

template <>
struct FieldsOf<event::Tick> {
  static constexpr auto fields = std::tuple{field("now", &event::Tick::now)};
};

// ---- Structures inside records and events, each with its written type name ----

template <>
struct FieldsOf<ToolCall> {
  // A `name` member is what member_form tests for: a ToolCall held inside another value is written
  // by this table rather than through write_value.
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields =
      std::tuple{field("id", &ToolCall::id), field("name", &ToolCall::name), field("args", &ToolCall::args)};
};

template <>
struct FieldsOf<SamplingParams> {
  static constexpr std::string_view name = "SamplingParams";
  static constexpr auto fields =
      std::tuple{field("temperature", &SamplingParams::temperature), field("max_tokens", &SamplingParams::max_tokens)};
};

template <>
struct FieldsOf<TokenBudget> {
  static constexpr std::string_view name = "TokenBudget";
  static constexpr auto fields = std::tuple{field("max_tokens", &TokenBudget::max_tokens)};
};

template <>
struct FieldsOf<ToolVersioning> {
  static constexpr std::string_view name = "ToolVersioning";
  static constexpr auto fields = std::tuple{field("object_arg", &ToolVersioning::object_arg),
                                            field("expected_version_arg", &ToolVersioning::expected_version_arg)};
};

template <>
struct FieldsOf<ToolSchema> {
  static constexpr std::string_view name = "ToolSchema";
  // Tools without versioned objects leave the key out altogether.
  static constexpr auto fields = std::tuple{
      field("name", &ToolSchema::name), field("description", &ToolSchema::description),
      field("parameters", &ToolSchema::parameters), field("versioning", &ToolSchema::versioning, Absent::Omitted)};
};

// This table describes the nested output structure, not the record with the same short name; the
// two are separate types in different namespaces with separate tables.
template <>
struct FieldsOf<ModelOutput> {
  static constexpr std::string_view name = "ModelOutput";
  static constexpr auto fields =
      std::tuple{field("text", &ModelOutput::text), field("reasoning", &ModelOutput::reasoning),
                 field("tool_calls", &ModelOutput::tool_calls), field("stop", &ModelOutput::stop)};
};

template <>
struct FieldsOf<Usage> {
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields =
      std::tuple{field("input_tokens", &Usage::input_tokens), field("output_tokens", &Usage::output_tokens),
                 field("extra", &Usage::extra)};
};

template <>
struct FieldsOf<delta::ToolCallStart> {
  static constexpr std::string_view name = "ToolCallStart";
  static constexpr auto fields =
      std::tuple{field("id", &delta::ToolCallStart::id), field("name", &delta::ToolCallStart::name)};
};

template <>
struct FieldsOf<delta::ToolCallArgsDelta> {
  static constexpr std::string_view name = "ToolCallArgsDelta";
  static constexpr auto fields = std::tuple{field("id", &delta::ToolCallArgsDelta::id),
                                            field("json_fragment", &delta::ToolCallArgsDelta::json_fragment)};
};

template <>
struct FieldsOf<delta::ToolCallEnd> {
  static constexpr std::string_view name = "ToolCallEnd";
  static constexpr auto fields = std::tuple{field("id", &delta::ToolCallEnd::id)};
};

template <>
struct FieldsOf<TodoItem> {
  static constexpr std::string_view name = "TodoItem";
  static constexpr auto fields = std::tuple{field("text", &TodoItem::text), field("done", &TodoItem::done)};
};

template <>
struct FieldsOf<SeqRange> {
  static constexpr std::string_view name = "SeqRange";
  static constexpr auto fields = std::tuple{field("start", &SeqRange::start), field("end", &SeqRange::end)};
};

template <>
struct FieldsOf<coverage::Partial> {
  static constexpr std::string_view name = "Partial";
  static constexpr auto fields = std::tuple{field("reason", &coverage::Partial::reason)};
};

template <>
struct FieldsOf<outcome::Cancelled> {
  static constexpr std::string_view name = "Cancelled";
  static constexpr auto fields = std::tuple{field("partial", &outcome::Cancelled::partial)};
};

template <>
struct FieldsOf<RoutingDecision> {
  static constexpr std::string_view name = "RoutingDecision";
  static constexpr auto fields =
      std::tuple{field("selector", &RoutingDecision::selector), field("reasons", &RoutingDecision::reasons),
                 field("inputs", &RoutingDecision::inputs)};
};

template <>
struct FieldsOf<OpMeta> {
  static constexpr std::string_view name = "OpMeta";
  // Only routed calls carry a decision; other operations leave the key out rather than null.
  static constexpr auto fields =
      std::tuple{field("started_at", &OpMeta::started_at), field("ended_at", &OpMeta::ended_at),
                 field("model", &OpMeta::model),           field("routing", &OpMeta::routing, Absent::Omitted),
                 field("usage", &OpMeta::usage),           field("extra", &OpMeta::extra)};
};

template <>
struct FieldsOf<VersionRef> {
  static constexpr std::string_view name = "VersionRef";
  static constexpr auto fields =
      std::tuple{field("object", &VersionRef::object), field("version", &VersionRef::version)};
};

template <>
struct FieldsOf<decision::Deny> {
  static constexpr std::string_view name = "Deny";
  static constexpr auto fields = std::tuple{field("reason", &decision::Deny::reason)};
};

// read_log_entry in log_read.cpp reads an entry back through read_struct with this same table, so
// the keys and their order serve both directions.
template <>
struct FieldsOf<LogEntry> {
  static constexpr std::string_view name = "LogEntry";
  static constexpr auto fields =
      std::tuple{field("seq", &LogEntry::seq), field("at", &LogEntry::at), field("record", &LogEntry::record)};
};

// ---- Writing by the tables ----

template <class S>
OrderedJson write_fields(const S& value);

// A member's written value: an operation id, a sequence number and a time as their numbers, a dynamic value embedded
// as it is, a list item by item, a pair as the array [first, second], a structure with a table by its table,
// everything else as `write_value` writes it.
template <class T>
OrderedJson member_form(const T& value) {
  // The id, time and sequence wrappers are matched before the generic branches and unwrapped to
  // their inner number: an OpId holding 7 is written as 7, a Timestamp as its millis.
  if constexpr (std::is_same_v<T, OpId>) {
    return value.value;
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return value.millis;
  } else if constexpr (std::is_same_v<T, Seq>) {
    return value.value;
  } else if constexpr (std::is_same_v<T, Json>) {
    // Checked ahead of the generic branches, so a Json member never reaches write_value.
    return embed(value);
  } else if constexpr (is_vector<T>) {
    // Each element recurses through member_form, so a vector of ToolCall is written as an array of
    // table objects and a vector of vectors as nested arrays.
    OrderedJson out = OrderedJson::array();
    for (const auto& item : value) out.push_back(member_form(item));
    return out;
  } else if constexpr (is_pair<T>) {
    // Both sides go through member_form: a pair of OpId 3 and the string "x" gives [3, "x"].
    return OrderedJson::array({member_form(value.first), member_form(value.second)});
  } else if constexpr (requires { FieldsOf<T>::name; }) {
    // Only the nested structures above define `name`; record and event types fail this test and
    // would reach write_value.
    return write_fields(value);
  } else {
    // Plain numbers, strings and types with their own write_json; floats are widened by
    // write_value.
    return write_value(value);
  }
}

template <class S, class M>
void write_field(OrderedJson& out, const S& value, const Field<S, M>& field) {
  // Bound by reference, so no member is copied while writing.
  const M& member = value.*field.member;
  if constexpr (is_optional<M>) {
    // A present optional is unwrapped first, so an optional<OpId> holding 3 is written as 3, the
    // same as a plain OpId.
    if (member) {
      out[std::string(field.name)] = member_form(*member);
    } else if (field.absent == Absent::Null) {
      out[std::string(field.name)] = nullptr;
    }
  } else {
    // Non-optional members are always written, even when empty or zero.
    out[std::string(field.name)] = member_form(member);
  }
}

// The fields of a record, event or structure, in the order of its table.
template <class S>
OrderedJson write_fields(const S& value) {
  // Starting from an explicit object keeps the result an object even when every member is an
  // omitted optional: such a value writes {} rather than null.
  OrderedJson out = OrderedJson::object();
  // The comma fold calls write_field for each entry strictly left to right, which is what fixes
  // the key order.
  std::apply([&](const auto&... field) { (write_field(out, value, field), ...); }, FieldsOf<S>::fields);
  return out;
}

}  // namespace zorv::core::wire
