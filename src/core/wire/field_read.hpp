#pragma once
// Reading a value back by its field table (core/wire/fields.hpp), so that the names and order
// its writer uses are the ones its reader looks for.
//
// A structure is an object, or an array of its member values in table order. A member without a
// fallback is required; one with a fallback takes it when absent; an optional one may be absent or
// null. Unknown members are ignored. The first failing member decides the error, which names the
// type and the member: `SamplingParams: invalid member "temperature": expected a number`.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "core/primitives.hpp"
#include "core/wire/fields.hpp"

namespace zorv::core::wire {

// The reader of a member type that is neither a plain value, a list nor a structure with a field
// table: unions and enumerations, each with its own reader. Specialised as `static Result<T>
// read(const Json&)`; a member type without one does not compile.
template <class T>
struct ReaderOf;

template <class T>
Result<T> read_member(const Json& doc);

template <class Parse>
using parsed_t = typename std::invoke_result_t<Parse, const Json&>::value_type;

// Reads the members of one structure. The first failure is kept and every later read returns a
// default value without looking, so a reader is a walk over the members followed by `finish`.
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
    return keep(read_required(*reader_, field, parse));
  }

  // Absent gives `fallback()`; a present member, null included, is read with `parse`.
  template <class Parse>
  parsed_t<Parse> or_fallback(std::string_view field, Parse parse, parsed_t<Parse> (*fallback)()) {
    if (error_) return parsed_t<Parse>{};
    return keep(read_or(*reader_, field, parse, fallback()));
  }

  // Absent and null both give nothing.
  template <class Parse>
  std::optional<parsed_t<Parse>> optional(std::string_view field, Parse parse) {
    if (error_) return std::nullopt;
    return keep(read_nullable(*reader_, field, parse));
  }

  template <class T>
  Result<T> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  template <class T>
  T keep(Result<T> value) {
    if (value) return std::move(*value);
    error_ = std::move(value.error());
    return T{};
  }

  std::optional<StructReader> reader_;
  std::optional<Error> error_;
};

// Reads one member into `value`, in the form its table gives it.
template <class S, class M>
void read_field(Fields& fields, S& value, const Field<S, M>& field) {
  if constexpr (is_optional<M>) {
    value.*field.member = fields.optional(field.name, read_member<typename M::value_type>);
  } else if (field.fallback != nullptr) {
    value.*field.member = fields.or_fallback(field.name, read_member<M>, field.fallback);
  } else {
    value.*field.member = fields.required(field.name, read_member<M>);
  }
}

// A value read by its field table, members in table order; `type` names it in errors.
template <class S>
Result<S> read_fields(const Json& doc, std::string_view type) {
  constexpr const auto& table = FieldsOf<S>::fields;
  Fields fields = std::apply([&](const auto&... field) { return Fields(doc, type, {field.name...}); }, table);
  S value{};
  std::apply([&](const auto&... field) { (read_field(fields, value, field), ...); }, table);
  return fields.finish(std::move(value));
}

// A structure whose table carries its written type name.
template <class S>
Result<S> read_struct(const Json& doc) {
  return read_fields<S>(doc, FieldsOf<S>::name);
}

template <class T>
Result<T> read_member(const Json& doc) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_string(doc);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(doc);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return read_u8(doc);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32(doc);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_unsigned(doc);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(doc);
  } else if constexpr (std::is_same_v<T, Json>) {
    // A dynamic value is taken as it is, whatever it holds.
    return doc;
  } else if constexpr (std::is_same_v<T, OpId> || std::is_same_v<T, Seq> || std::is_same_v<T, Timestamp>) {
    auto number = read_unsigned(doc);
    if (!number) return std::unexpected(std::move(number.error()));
    return T{*number};
  } else if constexpr (is_vector<T>) {
    return read_list(doc, read_member<typename T::value_type>);
  } else if constexpr (requires { FieldsOf<T>::name; }) {
    return read_struct<T>(doc);
  } else {
    return ReaderOf<T>::read(doc);
  }
}

}  // namespace zorv::core::wire
