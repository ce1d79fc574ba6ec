/*
 * Builds a DocsConfig in which each value comes from the caller's option, else from an environment
 * variable, else from a built-in default. The API key is the exception: it has no default, and
 * building fails without one. Environment text counts as unset when it is not valid UTF-8. Prices
 * from options and from the environment both pass through validate_price; environment prices are
 * first parsed by parse_float, which accepts only a whole decimal number or an inf or nan word.
 */
#include "docs/config.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/literal.hpp"
#include "docs/utf8.hpp"
#include "providers/openai_adapter.hpp"

namespace zorv::docs {

namespace {

constexpr const char* kApiKeyVar = "ZORV_DOCS_API_KEY";
constexpr const char* kModelVar = "ZORV_DOCS_MODEL";
constexpr const char* kBaseUrlVar = "ZORV_DOCS_BASE_URL";
constexpr const char* kInputPriceVar = "ZORV_DOCS_INPUT_USD_PER_M_TOKENS";
constexpr const char* kOutputPriceVar = "ZORV_DOCS_OUTPUT_USD_PER_M_TOKENS";

// Text is valid when lossy decoding leaves it unchanged.
bool is_valid_utf8(std::string_view text) {
  return decode_lossy(text) == text;
}

// A whole-text decimal number with an optional sign, or inf, infinity or nan in any case. No
// blanks, no hexadecimal, nothing after the number.
std::optional<double> parse_float(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // One sign is consumed here because std::from_chars accepts '-' but not '+'; the sign is applied
  // again at the end. Input such as "+-1" or "--1" fails on the next line.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  // from_chars would also take "nan(...)"; such payloads are not numbers here.
  if (digits.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const char* last = digits.data() + digits.size();
  const auto [end, ec] = std::from_chars(digits.data(), last, value, std::chars_format::general);
  // Text left over after the number fails, so "1.5x" or "1.5 " gives nullopt.
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when it is out of range; such numbers still parse, to an
    // infinity or to zero, and the price check decides.
    value = std::strtod(std::string(digits).c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  // For example, "-inf" parses to negative infinity and is then rejected by validate_price, while
  // "-0" gives -0.0, which is accepted.
  return negative ? -value : value;
}

// The option is taken by value so it can be moved out; with no option and the variable unset or
// not valid UTF-8, the result is a copy of the fallback.
std::string option_or_env(std::optional<std::string> option, const char* name, std::string_view fallback) {
  if (option) return std::move(*option);
  return env_text(name).value_or(std::string(fallback));
}

// An explicit option skips the environment entirely, even when the variable is set.
Result<double> price(std::optional<double> option, const char* name, double fallback) {
  if (option) return validate_price(*option);
  return parse_env_f64(name, fallback);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Result<double> validate_price(double value) {
  // NaN fails isfinite, and -0.0 passes because -0.0 < 0.0 is false.
  if (!std::isfinite(value) || value < 0.0) return fail("token price must be a finite non-negative number");
  return value;
}

Result<double> parse_env_f64(const char* name, double fallback) {
  const auto text = env_text(name);
  if (!text) return fallback;
  // The message is built before parsing, so both a parse failure and a rejected price name the
  // variable and its quoted text.
  const std::string message = std::string("parsing ") + name + "=" + quote_literal(*text);
  const auto number = parse_float(*text);
  if (!number) return fail(message);
  return context(validate_price(*number), message);
}

// The key is checked first, so a missing key is reported before any bad price, and the input price
// is checked before the output price.
Result<DocsConfig> DocsConfig::from_options(std::filesystem::path root, DocsConfigOptions options) {
  DocsConfig config;
  if (options.api_key) {
    config.api_key = std::move(*options.api_key);
  } else if (auto key = env_text(kApiKeyVar)) {
    config.api_key = std::move(*key);
  } else {
    return fail("pass api_key or set ZORV_DOCS_API_KEY");
  }
  config.model = option_or_env(std::move(options.model), kModelVar, kDefaultModel);
  config.base_url = option_or_env(std::move(options.base_url), kBaseUrlVar, providers::kDefaultBaseUrl);
  auto input = price(options.input_usd_per_m_tokens, kInputPriceVar, kDefaultInputUsdPerMTokens);
  if (!input) return std::unexpected(input.error());
  auto output = price(options.output_usd_per_m_tokens, kOutputPriceVar, kDefaultOutputUsdPerMTokens);
  if (!output) return std::unexpected(output.error());
  config.input_usd_per_m_tokens = *input;
  config.output_usd_per_m_tokens = *output;
  // Sampling is always set to temperature 0 here; no option changes it.
  config.sampling = core::SamplingParams{}.with_temperature(0.0F);
  config.root = std::move(root);
  return config;
}

}  // namespace zorv::docs
