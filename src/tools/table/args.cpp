/*
 * Reads single members of a tool's JSON arguments by type, and turns integer members into counts
 * that take a default when absent and are then clamped into bounds. Each reader goes through
 * `member`, which yields nullptr unless `args` is an object that holds the key.
 */
#include "tools/table/args.hpp"

#include <algorithm>
#include <limits>

namespace zorv::docs {
namespace {

const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string> text_arg(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> flag_arg(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (value == nullptr) return std::nullopt;
  // Parsed text holds non-negative integers as unsigned numbers; values built in code as signed.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A negative signed value is rejected here rather than cast, so -3 stays absent instead of
  // wrapping to a huge count.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

const Json* list_arg(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

std::uint64_t bounded_count(const Json& args, std::string_view key, std::uint64_t fallback, std::uint64_t low,
                            std::uint64_t high) {
  // Absent and rejected values both take the fallback. For max_matches (default 50, bounds 1 to
  // 500), a missing or -3 value gives 50, 9000 gives 500 and 0 gives 1. std::clamp needs low <=
  // high.
  return std::clamp(count_arg(args, key).value_or(fallback), low, high);
}

std::uint64_t bounded_count(const Json& args, const ArgDefinition& arg) {
  return bounded_count(args, arg.name, arg.fallback.value_or(0), arg.minimum.value_or(0),
                       arg.maximum.value_or(std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace zorv::docs
