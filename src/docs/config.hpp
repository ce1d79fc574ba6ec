#pragma once
// The configuration of one question-answering run: explicit options first, then environment
// variables, then built-in defaults.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/model.hpp"

namespace zorv::docs {

inline constexpr std::string_view kDefaultModel = "google/gemma-4-31B-it:cerebras";
inline constexpr double kDefaultInputUsdPerMTokens = 1.0;
inline constexpr double kDefaultOutputUsdPerMTokens = 1.5;

struct DocsConfigOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<double> input_usd_per_m_tokens;
  std::optional<double> output_usd_per_m_tokens;
};

struct DocsConfig {
  std::filesystem::path root;  // as the caller named it; checked by the run
  std::string model;
  std::string base_url;
  std::string api_key;
  double input_usd_per_m_tokens = kDefaultInputUsdPerMTokens;
  double output_usd_per_m_tokens = kDefaultOutputUsdPerMTokens;
  core::SamplingParams sampling;  // temperature 0, no token limit

  // Fails with "pass api_key or set ZORV_DOCS_API_KEY" when no key is given anywhere, and with
  // the price messages for a bad price.
  static Result<DocsConfig> from_options(std::filesystem::path root, DocsConfigOptions options);
};

// The variable's value as a price, or `fallback` when it is unset or not valid UTF-8. Fails with
// "parsing NAME=\"VALUE\"" when it does not parse or is not a valid price.
Result<double> parse_env_f64(const char* name, double fallback);

// Accepts finite values of at least 0 (-0.0 included); fails with "token price must be a finite
// non-negative number".
Result<double> validate_price(double value);

// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace zorv::docs
