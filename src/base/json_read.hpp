#pragma once
// Typed reading of JSON documents with clear errors.
//
// A structure is read from an object by member name, or from an array that holds the member
// values in field order. Unknown members are ignored. Errors name the structure and the member.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace zorv {

class StructReader {
 public:
  // Fails unless `doc` is an object or an array. `fields` are the member names in field order.
  static Result<StructReader> open(const Json& doc, std::string_view type,
                                   std::initializer_list<std::string_view> fields);
  // The reader refers to the document, so it must not outlive it.
  static Result<StructReader> open(Json&& doc, std::string_view type,
                                   std::initializer_list<std::string_view> fields) = delete;

  // The member's value, or nullptr when the member is absent.
  const Json* find(std::string_view field) const;

  // The member's value, or a "missing member" error.
  Result<std::reference_wrapper<const Json>> require(std::string_view field) const;

  // Wraps a member's reading error so that it names this structure and the member.
  Error member_error(std::string_view field, const Error& cause) const;

 private:
  StructReader(const Json& doc, std::string type, std::vector<std::string_view> fields)
      : doc_(&doc), type_(std::move(type)), fields_(std::move(fields)) {}

  const Json* doc_;
  std::string type_;
  std::vector<std::string_view> fields_;
};

Result<std::string> read_string(const Json& value);
Result<bool> read_bool(const Json& value);
// An unsigned integer no larger than `max`.
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max = UINT64_MAX);
Result<double> read_number(const Json& value);
// Unsigned integers that fit the narrower type.
Result<std::uint8_t> read_u8(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);
// A number within a 32-bit float's range: one outside it would turn into infinity, which JSON
// cannot carry, and be written back as null.
Result<float> read_f32(const Json& value);
Result<std::vector<std::string>> read_string_list(const Json& value);

// Reads a required member with `parse`; errors name the structure and member.
template <class Parse>
auto read_required(const StructReader& reader, std::string_view field, Parse parse)
    -> decltype(parse(std::declval<const Json&>())) {
  auto member = reader.require(field);
  if (!member) return std::unexpected(member.error());
  auto parsed = parse(member->get());
  if (!parsed) return std::unexpected(reader.member_error(field, parsed.error()));
  return parsed;
}

// Reads an optional member with `parse`: absent gives `fallback`.
template <class Parse, class T>
auto read_or(const StructReader& reader, std::string_view field, Parse parse, T fallback)
    -> decltype(parse(std::declval<const Json&>())) {
  const Json* member = reader.find(field);
  if (member == nullptr) return fallback;
  auto parsed = parse(*member);
  if (!parsed) return std::unexpected(reader.member_error(field, parsed.error()));
  return parsed;
}

// Reads a member that may be absent or null: both give nothing.
template <class Parse>
auto read_nullable(const StructReader& reader, std::string_view field, Parse parse)
    -> Result<std::optional<typename decltype(parse(std::declval<const Json&>()))::value_type>> {
  const Json* member = reader.find(field);
  if (member == nullptr || member->is_null()) return std::nullopt;
  auto parsed = parse(*member);
  if (!parsed) return std::unexpected(reader.member_error(field, parsed.error()));
  return std::optional{std::move(*parsed)};
}

// Reads every element of an array with `parse`.
template <class Parse>
auto read_list(const Json& value, Parse parse)
    -> Result<std::vector<typename decltype(parse(std::declval<const Json&>()))::value_type>> {
  using Item = typename decltype(parse(std::declval<const Json&>()))::value_type;
  if (!value.is_array()) return fail("expected an array");
  std::vector<Item> items;
  items.reserve(value.size());
  for (std::size_t index = 0; index < value.size(); ++index) {
    auto item = parse(value[index]);
    if (!item) return std::unexpected(std::move(item.error()).context("element " + std::to_string(index)));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace zorv
