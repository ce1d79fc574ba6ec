#pragma once
// The written form of each record, field by field: its members in declaration order, each with
// its written name and, for an optional member, whether an absent value is written as null or
// left out. The record writer and the log reader both walk these tables, so a field's name and
// place are written once.

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/record.hpp"

namespace zorv::core::wire {

// How an optional member without a value is written. A reader takes both forms either way.
enum class Absent { Null, Omitted };

template <class S, class M>
struct Field {
  std::string_view name;
  M S::*member;
  Absent absent = Absent::Null;
};

template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member, Absent absent = Absent::Null) {
  return {name, member, absent};
}

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// Defined for each record: `fields`, a tuple of Field in declaration order.
template <class S>
struct FieldsOf;

template <>
struct FieldsOf<record::UserMessage> {
  using R = record::UserMessage;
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
  static constexpr auto fields =
      std::tuple{field("op", &R::op),         field("name", &R::name),
                 field("call_id", &R::call_id), field("result", &R::result),
                 field("version", &R::version, Absent::Omitted), field("est_tokens", &R::est_tokens)};
};

template <>
struct FieldsOf<record::Summary> {
  using R = record::Summary;
  static constexpr auto fields = std::tuple{
      field("op", &R::op),     field("text", &R::text),
      field("summary_of", &R::summary_of), field("coverage", &R::coverage),
      field("tier", &R::tier), field("est_tokens_in", &R::est_tokens_in),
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

}  // namespace zorv::core::wire
