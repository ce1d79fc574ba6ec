#pragma once
// Building blocks for the written forms of kernel types.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"

namespace zorv::core {

// {"Name": value}: the written form of a variant that carries data.
inline OrderedJson tagged(std::string_view name, OrderedJson value) {
  OrderedJson out = OrderedJson::object();
  out[std::string(name)] = std::move(value);
  return out;
}

// Plain values as they are (32-bit floats widened), kernel types through their `write_json`.
template <class T>
OrderedJson write_value(const T& value) {
  if constexpr (std::is_same_v<T, float>) {
    return widen(value);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return value;
  } else {
    return write_json(value);
  }
}

// An absent optional field is written as null.
template <class T>
OrderedJson nullable(const std::optional<T>& value) {
  return value ? write_value(*value) : OrderedJson();
}

template <class T>
OrderedJson write_list(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(write_value(item));
  return out;
}

}  // namespace zorv::core
