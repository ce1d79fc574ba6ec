#pragma once
// Small text renderings the kernel needs without a formatting library.

#include <string>
#include <string_view>

namespace zorv {

// The text as a quoted string literal: "a\"b" for a"b. Quotes, backslashes and control
// characters are escaped; every other byte is kept.
std::string quote_literal(std::string_view text);

// The number with exactly `decimals` digits after the point, independent of the locale:
// format_fixed(0.421875, 6) is "0.421875", format_fixed(0.9, 2) is "0.90".
std::string format_fixed(double value, int decimals);

}  // namespace zorv
