#pragma once
// Text helpers of the provider that the shared toolkit (base/text.hpp) does not hold.

#include <string>
#include <string_view>

namespace zorv::providers {

// `text` with every occurrence of `secret` replaced by "[redacted]"; unchanged for an empty secret.
std::string redact(std::string text, std::string_view secret);

}  // namespace zorv::providers
