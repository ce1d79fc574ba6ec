/*
 * Reads Json values into typed fields, reporting each failure as an Error whose message names what
 * was expected. StructReader accepts a struct written either as an object, read by member name, or
 * as an array, read by position in the field list given to open. Its errors are prefixed with the
 * type name, so nested failures read as a chain.
 */
#include "base/json_read.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorv {

Result<StructReader> StructReader::open(const Json& doc, std::string_view type,
                                        std::initializer_list<std::string_view> fields) {
  if (!doc.is_object() && !doc.is_array()) return fail(std::string(type) + ": expected an object");
  return StructReader(doc, std::string(type), std::vector<std::string_view>(fields));
}

// The returned pointer points into the document, which must outlive the reader.
const Json* StructReader::find(std::string_view field) const {
  if (doc_->is_object()) {
    const auto it = doc_->find(field);
    return it == doc_->end() ? nullptr : &*it;
  }
  // With fields {"a","b","c"} and the array [1, 2], "b" is element 1 and "c" is past the end, so
  // it counts as missing.
  const auto position = std::find(fields_.begin(), fields_.end(), field);
  const auto index = static_cast<std::size_t>(position - fields_.begin());
  if (position == fields_.end() || index >= doc_->size()) return nullptr;
  return &(*doc_)[index];
}

Result<std::reference_wrapper<const Json>> StructReader::require(std::string_view field) const {
  const Json* member = find(field);
  if (member == nullptr) return fail(type_ + ": missing member \"" + std::string(field) + "\"");
  return std::cref(*member);
}

Error StructReader::member_error(std::string_view field, const Error& cause) const {
  // describe() then gives, for example, Point: invalid member "x": expected a number.
  return cause.context(type_ + ": invalid member \"" + std::string(field) + "\"");
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return fail("expected a string");
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail("expected a boolean");
  return value.get<bool>();
}

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max) {
  // Values built in code hold non-negative integers as signed numbers; parsed text holds them as
  // unsigned ones. Both are accepted.
  const bool non_negative_integer =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  if (!non_negative_integer) return fail("expected an unsigned integer");
  const auto number = value.get<std::uint64_t>();
  // With max 255 (read_u8), 300 fails here, while -1 has already failed above as not unsigned.
  if (number > max) return fail("expected an unsigned integer no larger than " + std::to_string(max));
  return number;
}

Result<std::uint8_t> read_u8(const Json& value) {
  auto number = read_unsigned(value, std::numeric_limits<std::uint8_t>::max());
  if (!number) return std::unexpected(std::move(number.error()));
  return static_cast<std::uint8_t>(*number);
}

Result<std::uint32_t> read_u32(const Json& value) {
  auto number = read_unsigned(value, std::numeric_limits<std::uint32_t>::max());
  if (!number) return std::unexpected(std::move(number.error()));
  return static_cast<std::uint32_t>(*number);
}

Result<float> read_f32(const Json& value) {
  // The value is read as a double first, then narrowed: 1e39 overflows to infinity and is
  // rejected, while lost precision, as for 0.1, is accepted.
  auto number = read_number(value);
  if (!number) return std::unexpected(number.error());
  const auto narrowed = static_cast<float>(*number);
  if (!std::isfinite(narrowed)) return fail("expected a number within the range of a 32-bit float");
  return narrowed;
}

Result<double> read_number(const Json& value) {
  if (!value.is_number()) return fail("expected a number");
  return value.get<double>();
}

Result<std::vector<std::string>> read_string_list(const Json& value) { return read_list(value, read_string); }

}  // namespace zorv
