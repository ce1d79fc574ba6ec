#pragma once
// Reading a tool's JSON arguments. A missing key, a value of the wrong JSON type, or an arguments
// value that is not an object all count as absent; keys nobody asks for are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "tools/table/definitions.hpp"

namespace zorv::docs {

// A JSON string.
std::optional<std::string> text_arg(const Json& args, std::string_view key);

// `true` or `false`.
std::optional<bool> flag_arg(const Json& args, std::string_view key);

// A JSON integer that is zero or positive and fits in 64 bits. Fractions, exponent forms,
// negative numbers and strings are absent.
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key);

// A JSON array, or nullptr.
const Json* list_arg(const Json& args, std::string_view key);

// A count defaulted when absent, then clamped into [low, high].
std::uint64_t bounded_count(const Json& args, std::string_view key, std::uint64_t fallback, std::uint64_t low,
                            std::uint64_t high);

// The same for an integer argument in the tool table, with its default and bounds.
std::uint64_t bounded_count(const Json& args, const ArgDefinition& arg);

}  // namespace zorv::docs
