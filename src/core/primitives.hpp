#pragma once
// The three identifiers of the durable log.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace zorv::core {

// Position of an entry in the durable log; handed out by the brain from 0, never reused.
struct Seq {
  std::uint64_t value = 0;
  auto operator<=>(const Seq&) const = default;
};

// Identity of one operation; handed out by the brain from a counter independent of `Seq`.
struct OpId {
  std::uint64_t value = 0;
  auto operator<=>(const OpId&) const = default;
};

// "op:7"
inline std::string to_string(OpId op) { return "op:" + std::to_string(op.value); }

// Milliseconds since the Unix epoch, as the host's clock supplied it.
struct Timestamp {
  std::uint64_t millis = 0;
  auto operator<=>(const Timestamp&) const = default;
};

}  // namespace zorv::core

template <>
struct std::hash<zorv::core::Seq> {
  std::size_t operator()(zorv::core::Seq seq) const noexcept { return std::hash<std::uint64_t>{}(seq.value); }
};

template <>
struct std::hash<zorv::core::OpId> {
  std::size_t operator()(zorv::core::OpId op) const noexcept { return std::hash<std::uint64_t>{}(op.value); }
};
