#pragma once
// JSON conventions shared by every library.
//
// Dynamic values (tool arguments and results, schemas, request bodies, hook payloads, error
// objects) are `Json`, whose objects keep their members sorted by key. Records and structures are
// written as `OrderedJson`, whose members stay in the order the writer added them: the fields'
// declaration order. A dynamic value embedded in a record keeps its sorted order.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace zorv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Embeds a dynamic value inside an ordered document, members in ascending key order.
inline OrderedJson embed(const Json& value) { return OrderedJson(value); }

// Reads an ordered document back as a dynamic value (members re-sorted by key).
inline Json to_dynamic(const OrderedJson& value) { return Json(value); }

// A 32-bit float is written widened to 64 bits: 0.2f is written 0.20000000298023224.
inline double widen(float value) { return static_cast<double>(value); }

// Compact form: no whitespace. `replace` keeps invalid UTF-8 from aborting a write.
template <class J>
std::string compact(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Pretty form with two-space indentation (trace files).
template <class J>
std::string pretty(const J& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// A string's text, or any other value's compact JSON.
inline std::string stringify(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return compact(value);
}

}  // namespace zorv
