#pragma once
// The written name of each alternative of the tagged unions in logs (records, events and the unions
// inside them): one table per union, in variant order, read by the writer (an alternative is its
// bare name, or {"Name": data}) and by the reader. Policy documents add theirs
// (core/policy/fields.hpp).

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/event.hpp"
#include "core/model.hpp"
#include "core/record.hpp"

namespace zorv::core {

// A model selector is written as a union of one alternative: {"Named": "small"}.
inline constexpr std::string_view kNamedVariant = "Named";

// Defined below for each union written by name.
template <class V>
struct WireNames;

template <>
struct WireNames<Record> {
  static constexpr std::array<std::string_view, 9> names = {
      "UserMessage", "ModelOutput", "ToolResult", "Summary", "SkillActivated", "Plan", "TodoList", "Hook", "OpEnded",
  };
};

template <>
struct WireNames<Event> {
  static constexpr std::array<std::string_view, 19> names = {
      "UserInput",       "UserAbort",          "CompactContext",  "ModelOverride", "PlanAccepted",
      "TodoUpdated",     "HookFired",          "ModelDelta",      "ModelDone",     "ModelError",
      "CapabilityChunk", "CapabilityDone",     "CapabilityError", "AgentDone",     "AgentError",
      "UserAnswer",      "PermissionDecision", "OpCancelled",     "Tick",
  };
};

template <>
struct WireNames<StopReason> {
  static constexpr std::array<std::string_view, 4> names = {"EndTurn", "ToolUse", "MaxTokens", "Other"};
};

template <>
struct WireNames<ModelDelta> {
  static constexpr std::array<std::string_view, 5> names = {"Text", "Reasoning", "ToolCallStart", "ToolCallArgsDelta",
                                                            "ToolCallEnd"};
};

template <>
struct WireNames<SummaryCoverage> {
  static constexpr std::array<std::string_view, 2> names = {"Complete", "Partial"};
};

template <>
struct WireNames<OpOutcome> {
  static constexpr std::array<std::string_view, 3> names = {"Ok", "Error", "Cancelled"};
};

template <>
struct WireNames<Decision> {
  static constexpr std::array<std::string_view, 2> names = {"Allow", "Deny"};
};

static_assert(WireNames<StopReason>::names.size() == std::variant_size_v<StopReason>);
static_assert(WireNames<ModelDelta>::names.size() == std::variant_size_v<ModelDelta>);
static_assert(WireNames<SummaryCoverage>::names.size() == std::variant_size_v<SummaryCoverage>);
static_assert(WireNames<OpOutcome>::names.size() == std::variant_size_v<OpOutcome>);
static_assert(WireNames<Decision>::names.size() == std::variant_size_v<Decision>);
static_assert(WireNames<Record>::names.size() == std::variant_size_v<Record>, "one name per record");
static_assert(WireNames<Event>::names.size() == std::variant_size_v<Event>, "one name per event");

// The position of `T` among the alternatives of `V`.
template <class T, class V>
struct AlternativeIndex;

template <class T, class... Ts>
struct AlternativeIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr std::array<bool, sizeof...(Ts)> same = {std::is_same_v<T, Ts>...};
    for (std::size_t index = 0; index < same.size(); ++index) {
      if (same[index]) return index;
    }
    return same.size();
  }();
  static_assert(value < sizeof...(Ts), "not an alternative of this union");
};

// The written name of the alternative `T` of `V`.
template <class V, class T>
inline constexpr std::string_view wire_name_of = WireNames<V>::names[AlternativeIndex<T, V>::value];

// The written name of the alternative `value` holds.
template <class V>
std::string_view wire_name(const V& value) {
  return WireNames<V>::names[value.index()];
}

}  // namespace zorv::core
