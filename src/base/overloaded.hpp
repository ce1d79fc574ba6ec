#pragma once

#include <type_traits>

namespace zorv {

// Builds one visitor out of several lambdas: std::visit(overloaded{[](A&) {}, [](B&) {}}, v).
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

// Spelled out for compilers without class template argument deduction for aggregates (clang
// before 17, which builds the fuzz targets).
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

// A visitor arm that does nothing for exactly the alternatives it names. Every other alternative
// still needs an arm of its own, so a new alternative breaks the build instead of being passed
// over in silence, as a catch-all `[](const auto&) {}` would.
template <class... Ignored>
struct ignoring {
  template <class T>
    requires(std::is_same_v<std::remove_cvref_t<T>, Ignored> || ...)
  void operator()(T&&) const {}
};

}  // namespace zorv
