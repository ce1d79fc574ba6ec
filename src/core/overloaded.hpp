#pragma once

namespace zorv {

// Builds one visitor out of several lambdas: std::visit(overloaded{[](A&) {}, [](B&) {}}, v).
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace zorv
