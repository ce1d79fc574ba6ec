#pragma once
// Text helpers of the provider that the shared toolkit (base/text.hpp) does not hold.

#include <string>
#include <string_view>

namespace zorv::providers {

// `text` with `secret` replaced by "[redacted]" wherever it stands as a whole token (no letter or
// digit of a word runs on into it). A secret shorter than eight characters is a placeholder, not a
// secret, and is left alone, as is the empty one.
std::string redact(std::string text, std::string_view secret);

}  // namespace zorv::providers
