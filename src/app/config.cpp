/*
 * Builds a run's configuration from explicit options, then environment variables, then defaults.
 * `from_options` takes the key (required), model and base URL, then both prices, then the limits;
 * the prices must come first because the cost-cap check reads them. The text parsers share
 * `parse_float` and then call the matching `validate_` function, so text and numeric inputs obey
 * one rule. Failures read from a variable carry the variable's name and value as context, while a
 * bad explicit option fails with the bare rule.
 */
#include "app/config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/literal.hpp"
#include "base/text.hpp"
#include "providers/openai_adapter.hpp"

namespace zorv::docs {

namespace {

constexpr const char* kApiKeyVar = "ZORV_DOCS_API_KEY";
constexpr const char* kModelVar = "ZORV_DOCS_MODEL";
constexpr const char* kBaseUrlVar = "ZORV_DOCS_BASE_URL";
constexpr const char* kInputPriceVar = "ZORV_DOCS_INPUT_USD_PER_M_TOKENS";
constexpr const char* kOutputPriceVar = "ZORV_DOCS_OUTPUT_USD_PER_M_TOKENS";
constexpr const char* kConnectTimeoutVar = "ZORV_DOCS_CONNECT_TIMEOUT_S";
constexpr const char* kStallTimeoutVar = "ZORV_DOCS_STALL_TIMEOUT_S";
constexpr const char* kMaxModelCallsVar = "ZORV_DOCS_MAX_MODEL_CALLS";
constexpr const char* kMaxCostVar = "ZORV_DOCS_MAX_COST_USD";

// One day in seconds.
constexpr double kMaxTimeoutS = 86'400;
constexpr std::uint32_t kMaxModelCallsLimit = 1'000'000;
constexpr const char* kTimeoutRule = "a timeout must be a number of seconds above 0 and at most 86400";
constexpr const char* kModelCallsRule = "a model-call cap must be a whole number from 1 to 1000000";
constexpr const char* kCostRule = "a cost cap must be a finite number of US dollars above 0";

// A whole-text decimal number with an optional sign, or inf, infinity or nan in any case. No
// blanks, no hexadecimal, nothing after the number.
std::optional<double> parse_float(std::string_view text) {
  // The sign is taken off here because from_chars does not accept a leading "+".
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Rejects an empty text, a lone sign and a second sign: "-+1" leaves "+1" and fails.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  // from_chars would also take "nan(...)"; such payloads are not numbers here.
  if (digits.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const char* last = digits.data() + digits.size();
  // The general format takes fixed and scientific forms ("1e3" gives 1000) but not hexadecimal.
  const auto [end, ec] = std::from_chars(digits.data(), last, value, std::chars_format::general);
  // Trailing text fails: for "12s" parsing stops at "s".
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when it is out of range; such numbers still parse, to an
    // infinity or to zero, and the price check decides.
    value = std::strtod(std::string(digits).c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  // The sign goes on last, so "-0" gives -0.0, which `validate_price` accepts.
  return negative ? -value : value;
}

// An option that is present wins even when empty; a variable that is not valid UTF-8 counts as
// unset.
std::string option_or_env(std::optional<std::string> option, const char* name, std::string_view fallback) {
  if (option) return std::move(*option);
  return env_text(name).value_or(std::string(fallback));
}

// An unset variable gives `fallback` unchecked; an option is checked but gets no variable context.
Result<double> price(std::optional<double> option, const char* name, double fallback) {
  if (option) return validate_price(*option);
  return parse_env_f64(name, fallback);
}

std::string setting_message(const char* name, std::string_view value) {
  return std::string("parsing ") + name + "=" + quote_literal(value);
}

// An explicit option, checked; else the variable, parsed and checked; else nothing.
template <class T>
Result<std::optional<T>> limit_setting(std::optional<T> option, Result<T> (*validate)(T), const char* name,
                                       Result<T> (*parse)(std::string_view)) {
  // Only a variable's failure below gets the name-and-value context; an option's failure is the
  // bare rule.
  if (option) {
    auto checked = validate(*option);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::optional<T>(*checked);
  }
  const auto text = env_text(name);
  // Unset gives an empty optional, so the caller's default applies.
  if (!text) return std::optional<T>();
  auto parsed = parse(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context(setting_message(name, *text)));
  return std::optional<T>(*parsed);
}

// Fills the limits of `config` from the options and the environment, defaults behind them.
Result<void> resolve_limits(DocsConfigOptions& options, DocsConfig& config) {
  // Settings are checked in this order and the first failure is returned.
  auto connect = limit_setting(options.connect_timeout_s, validate_timeout_s, kConnectTimeoutVar, parse_timeout_s);
  if (!connect) return std::unexpected(std::move(connect.error()));
  auto stall = limit_setting(options.stall_timeout_s, validate_timeout_s, kStallTimeoutVar, parse_timeout_s);
  if (!stall) return std::unexpected(std::move(stall.error()));
  auto calls =
      limit_setting(options.max_model_calls, validate_max_model_calls, kMaxModelCallsVar, parse_max_model_calls);
  if (!calls) return std::unexpected(std::move(calls.error()));
  auto cost = limit_setting(options.max_cost_usd, validate_max_cost_usd, kMaxCostVar, parse_max_cost_usd);
  if (!cost) return std::unexpected(std::move(cost.error()));
  config.connect_timeout_s = connect->value_or(kDefaultConnectTimeoutS);
  config.stall_timeout_s = stall->value_or(kDefaultStallTimeoutS);
  config.max_model_calls = calls->value_or(kDefaultMaxModelCalls);
  // The cost cap has no default: unset means no cap.
  config.max_cost_usd = *cost;
  // The estimate grows only with a price above 0; a cap it can never reach would be no cap.
  if (config.max_cost_usd && config.input_usd_per_m_tokens == 0 && config.output_usd_per_m_tokens == 0) {
    return fail("a cost cap needs a token price above 0: with both prices at 0 the estimated cost stays 0");
  }
  return {};
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // An invalid value is treated as unset, not as an error.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Result<double> validate_price(double value) {
  // NaN fails `isfinite`, and -0.0 passes because `-0.0 < 0.0` is false.
  if (!std::isfinite(value) || value < 0.0) return fail("token price must be a finite non-negative number");
  return value;
}

Result<double> validate_timeout_s(double seconds) {
  // Written negated so NaN fails, since every comparison with NaN is false: 0 fails, 86400 passes,
  // 86400.5 fails.
  if (!(seconds > 0 && seconds <= kMaxTimeoutS)) return fail(kTimeoutRule);
  return seconds;
}

Result<std::uint32_t> validate_max_model_calls(std::uint32_t calls) {
  if (calls < 1 || calls > kMaxModelCallsLimit) return fail(kModelCallsRule);
  return calls;
}

Result<double> validate_max_cost_usd(double usd) {
  if (!(std::isfinite(usd) && usd > 0)) return fail(kCostRule);
  return usd;
}

Result<double> parse_timeout_s(std::string_view text) {
  const auto seconds = parse_float(text);
  if (!seconds) return fail(kTimeoutRule);
  return validate_timeout_s(*seconds);
}

Result<std::uint32_t> parse_max_model_calls(std::string_view text) {
  std::uint64_t calls = 0;
  const char* last = text.data() + text.size();
  // Only digits: "+5", " 5" and "" fail before from_chars, and "99999999999999999999" overflows
  // the 64-bit value and fails there.
  const bool digits_only = !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  // The bound is checked before the narrowing cast, so it cannot truncate; "0" passes here and
  // fails in the validator.
  if (!digits_only || std::from_chars(text.data(), last, calls).ec != std::errc{} || calls > kMaxModelCallsLimit) {
    return fail(kModelCallsRule);
  }
  return validate_max_model_calls(static_cast<std::uint32_t>(calls));
}

Result<double> parse_max_cost_usd(std::string_view text) {
  const auto usd = parse_float(text);
  if (!usd) return fail(kCostRule);
  return validate_max_cost_usd(*usd);
}

Result<double> parse_env_f64(const char* name, double fallback) {
  const auto text = env_text(name);
  if (!text) return fallback;
  const std::string message = setting_message(name, *text);
  const auto number = parse_float(*text);
  if (!number) return fail(message);
  // A text that does not parse fails with the message alone; a parsed but invalid price gets the
  // rule with the message attached.
  return context(validate_price(*number), message);
}

Result<DocsConfig> DocsConfig::from_options(std::filesystem::path root, DocsConfigOptions options) {
  DocsConfig config;
  // An explicit key wins even when empty; the variable is read only without one.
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
  config.sampling = core::SamplingParams{}.with_temperature(0.0F);
  // Runs after both prices are set, since the cost-cap check needs them.
  if (auto limits = resolve_limits(options, config); !limits) return std::unexpected(std::move(limits.error()));
  // Stored as given; nothing here checks that the path exists.
  config.root = std::move(root);
  return config;
}

}  // namespace zorv::docs
