#pragma once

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

}  // namespace zorv
