#pragma once
// The configuration of one question-answering run: explicit options first, then environment
// variables, then built-in defaults.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/model.hpp"

namespace zorv::docs {

inline constexpr std::string_view kDefaultModel = "google/gemma-4-31B-it:cerebras";
inline constexpr double kDefaultInputUsdPerMTokens = 1.0;
inline constexpr double kDefaultOutputUsdPerMTokens = 1.5;
inline constexpr double kDefaultConnectTimeoutS = 30;
// Long enough for a model on a CPU to read a long prompt before its first token.
inline constexpr double kDefaultStallTimeoutS = 300;
inline constexpr std::uint32_t kDefaultMaxModelCalls = 25;

struct DocsConfigOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<double> input_usd_per_m_tokens;
  std::optional<double> output_usd_per_m_tokens;
  // The run's limits. The Python function leaves them to the environment; the program has options.
  std::optional<double> connect_timeout_s;
  std::optional<double> stall_timeout_s;
  std::optional<std::uint32_t> max_model_calls;
  std::optional<double> max_cost_usd;
};

struct DocsConfig {
  std::filesystem::path root;  // as the caller named it; checked by the run
  std::string model;
  std::string base_url;
  std::string api_key;
  double input_usd_per_m_tokens = kDefaultInputUsdPerMTokens;
  double output_usd_per_m_tokens = kDefaultOutputUsdPerMTokens;
  core::SamplingParams sampling = core::SamplingParams{}.with_temperature(0.0F);  // no token limit
  double connect_timeout_s = kDefaultConnectTimeoutS;                             // per attempt, to connect
  double stall_timeout_s = kDefaultStallTimeoutS;                                 // per attempt, for the next byte
  std::uint32_t max_model_calls = kDefaultMaxModelCalls;
  std::optional<double> max_cost_usd;  // checked against the estimate from the two prices

  // Fails with "pass api_key or set ZORV_DOCS_API_KEY" when no key is given anywhere, with the
  // price messages for a bad price, and with "parsing NAME=\"VALUE\"" (the rule attached) for a
  // limit variable that does not hold a valid limit.
  static Result<DocsConfig> from_options(std::filesystem::path root, DocsConfigOptions options);
};

// The variable's value as a price, or `fallback` when it is unset or not valid UTF-8. Fails with
// "parsing NAME=\"VALUE\"" when it does not parse or is not a valid price.
Result<double> parse_env_f64(const char* name, double fallback);

// Accepts finite values of at least 0 (-0.0 included); fails with "token price must be a finite
// non-negative number".
Result<double> validate_price(double value);

// The limits as text, from a variable or a command-line option. Each failure states the rule.
// A timeout: seconds above 0 and at most a day, fractions allowed.
Result<double> parse_timeout_s(std::string_view text);
// A model-call cap: a whole number from 1 to 1000000.
Result<std::uint32_t> parse_max_model_calls(std::string_view text);
// A cost cap: US dollars above 0.
Result<double> parse_max_cost_usd(std::string_view text);

// The same rules for values given as numbers.
Result<double> validate_timeout_s(double seconds);
Result<std::uint32_t> validate_max_model_calls(std::uint32_t calls);
Result<double> validate_max_cost_usd(double usd);

// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace zorv::docs
