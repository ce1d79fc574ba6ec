// The run's configuration: options, then environment variables, then defaults.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include "app/config.hpp"
#include "app/prompts.hpp"

namespace zorv::docs {
namespace {

// Sets (or unsets) environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // The old value is remembered before the first change, so the destructor can put it back.
  void set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  // Each remembered variable is set back to its earlier value or unset again if it had none.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Only the value from before the test is worth restoring.
  void remember(const char* name) {
    // A second change to the same variable keeps the first saved value, the one from before the
    // test.
    if (std::ranges::any_of(saved_, [&](const auto& saved) { return saved.first == name; })) return;
    const char* current = std::getenv(name);
    saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A key in the options gets past the missing-key check, so the other settings can be tested.
// Prices not given fall through to the environment or the defaults.
DocsConfigOptions with_key(std::optional<double> input = std::nullopt, std::optional<double> output = std::nullopt) {
  DocsConfigOptions options;
  options.api_key = "k";
  options.input_usd_per_m_tokens = input;
  options.output_usd_per_m_tokens = output;
  return options;
}

// Every variable the configuration reads; SetUp unsets them all, so the host environment cannot
// change a result.
constexpr const char* kVars[] = {"ZORV_DOCS_API_KEY",
                                 "ZORV_DOCS_MODEL",
                                 "ZORV_DOCS_BASE_URL",
                                 "ZORV_DOCS_INPUT_USD_PER_M_TOKENS",
                                 "ZORV_DOCS_OUTPUT_USD_PER_M_TOKENS",
                                 "ZORV_DOCS_CONNECT_TIMEOUT_S",
                                 "ZORV_DOCS_STALL_TIMEOUT_S",
                                 "ZORV_DOCS_MAX_MODEL_CALLS",
                                 "ZORV_DOCS_MAX_COST_USD"};

class DocsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) env.set(name, nullptr);
  }
  ScopedEnv env;
};

TEST_F(DocsConfigTest, DefaultsApplyBehindOptionsAndEnvironment) {
  // With the key variable set, the configuration builds even without a key in the options.
  env.set("ZORV_DOCS_API_KEY", "");
  auto config = DocsConfig::from_options("docs", {});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->api_key, "");
  // With neither options nor variables, the model, endpoint, prices, zero temperature and unset
  // token limit are the defaults. The first argument becomes the root.
  EXPECT_EQ(config->model, "google/gemma-4-31B-it:cerebras");
  EXPECT_EQ(config->base_url, "https://router.huggingface.co/v1");
  EXPECT_EQ(config->input_usd_per_m_tokens, 1.0);
  EXPECT_EQ(config->output_usd_per_m_tokens, 1.5);
  EXPECT_EQ(config->sampling.temperature, 0.0F);
  EXPECT_EQ(config->sampling.max_tokens, std::nullopt);
  EXPECT_EQ(config->root, "docs");

  env.set("ZORV_DOCS_MODEL", "env/model");
  DocsConfigOptions options;
  options.model = "option/model";
  options.api_key = "key";
  // An option beats the environment variable, and the variable beats the default.
  EXPECT_EQ(DocsConfig::from_options("docs", options)->model, "option/model");
  EXPECT_EQ(DocsConfig::from_options("docs", with_key())->model, "env/model");
}

TEST_F(DocsConfigTest, MissingKeyFailsFirst) {
  // The price variable is invalid too, but the missing key is reported first.
  env.set("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", "abc");
  auto config = DocsConfig::from_options("docs", {});
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), "pass api_key or set ZORV_DOCS_API_KEY");
  // A key that is not valid UTF-8 counts as unset.
  env.set("ZORV_DOCS_API_KEY", "\xff\xfe");
  EXPECT_EQ(DocsConfig::from_options("docs", {}).error().message(), "pass api_key or set ZORV_DOCS_API_KEY");
}

TEST_F(DocsConfigTest, PriceVariablesParseStrictly) {
  struct Case {
    const char* value;
    std::optional<double> price;
  };
  // Plain decimal, signed and exponent forms parse, and an exponent too small for a double gives
  // 0. Whitespace, hex, infinities, NaN, overflow, negatives and a double sign are refused.
  const std::vector<Case> cases{
      {"2.5", 2.5},          {"+3", 3.0},          {"1e2", 100.0},         {"0", 0.0},
      {"-0.0", -0.0},        {".5", 0.5},          {"1e-999", 0.0},        {"abc", std::nullopt},
      {"", std::nullopt},    {"-1", std::nullopt}, {"inf", std::nullopt},  {"NaN", std::nullopt},
      {" 2", std::nullopt},  {"2 ", std::nullopt}, {"0x10", std::nullopt}, {"1e999", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    env.set("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", c.value);
    auto price = parse_env_f64("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", 1.0);
    if (c.price) {
      ASSERT_TRUE(price.has_value()) << c.value;
      EXPECT_EQ(*price, *c.price) << c.value;
    } else {
      ASSERT_FALSE(price.has_value()) << c.value;
      // The error's message names the variable and its raw value in quotes.
      EXPECT_EQ(price.error().message(), std::string("parsing ZORV_DOCS_INPUT_USD_PER_M_TOKENS=\"") + c.value + "\"")
          << c.value;
    }
  }
  env.set("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", "-1");
  const auto negative = parse_env_f64("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", 1.0);
  // The rule that was broken is the last item of the error's chain, under the parsing context.
  EXPECT_EQ(negative.error().chain().back(), "token price must be a finite non-negative number");
}

TEST_F(DocsConfigTest, ExplicitPricesAreValidatedAndWinOverTheEnvironment) {
  env.set("ZORV_DOCS_OUTPUT_USD_PER_M_TOKENS", "abc");
  // Both prices are given, so the invalid output-price variable is never read.
  auto config = DocsConfig::from_options("docs", with_key(0.0, 0.0));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->output_usd_per_m_tokens, 0.0);
  // Explicit prices face the same rule as the variables: negative, NaN and infinite values are
  // refused.
  for (const double bad : {-0.5, std::nan(""), static_cast<double>(INFINITY)}) {
    auto refused = DocsConfig::from_options("docs", with_key(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "token price must be a finite non-negative number");
  }
}

TEST_F(DocsConfigTest, LimitsDefaultToThirtyAndThreeHundredSecondsAndTwentyFiveCalls) {
  auto config = DocsConfig::from_options("docs", with_key());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->connect_timeout_s, 30.0);
  EXPECT_EQ(config->stall_timeout_s, 300.0);
  EXPECT_EQ(config->max_model_calls, 25u);
  // No cost cap is set unless one is given.
  EXPECT_EQ(config->max_cost_usd, std::nullopt);
}

// Each limit variable: values it takes, and values refused with the variable's name and the rule.
TEST_F(DocsConfigTest, LimitVariablesParseStrictlyAndNameThemselves) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<double> parsed;  // nothing: refused
    const char* rule;
  };
  const char* timeout_rule = "a timeout must be a number of seconds above 0 and at most 86400";
  const char* calls_rule = "a model-call cap must be a whole number from 1 to 1000000";
  const char* cost_rule = "a cost cap must be a finite number of US dollars above 0";
  const std::vector<Case> cases{
      {"ZORV_DOCS_STALL_TIMEOUT_S", "0.5", 0.5, timeout_rule},
      {"ZORV_DOCS_STALL_TIMEOUT_S", "86400", 86400, timeout_rule},
      {"ZORV_DOCS_STALL_TIMEOUT_S", "abc", std::nullopt, timeout_rule},
      {"ZORV_DOCS_STALL_TIMEOUT_S", "", std::nullopt, timeout_rule},
      {"ZORV_DOCS_STALL_TIMEOUT_S", "0", std::nullopt, timeout_rule},
      {"ZORV_DOCS_STALL_TIMEOUT_S", "-3", std::nullopt, timeout_rule},
      {"ZORV_DOCS_STALL_TIMEOUT_S", "86401", std::nullopt, timeout_rule},
      {"ZORV_DOCS_STALL_TIMEOUT_S", "nan", std::nullopt, timeout_rule},
      {"ZORV_DOCS_STALL_TIMEOUT_S", "inf", std::nullopt, timeout_rule},
      {"ZORV_DOCS_STALL_TIMEOUT_S", "5s", std::nullopt, timeout_rule},
      {"ZORV_DOCS_CONNECT_TIMEOUT_S", "2", 2, timeout_rule},
      {"ZORV_DOCS_CONNECT_TIMEOUT_S", "soon", std::nullopt, timeout_rule},
      {"ZORV_DOCS_MAX_MODEL_CALLS", "1", 1, calls_rule},
      {"ZORV_DOCS_MAX_MODEL_CALLS", "1000000", 1000000, calls_rule},
      {"ZORV_DOCS_MAX_MODEL_CALLS", "0", std::nullopt, calls_rule},
      {"ZORV_DOCS_MAX_MODEL_CALLS", "1000001", std::nullopt, calls_rule},
      {"ZORV_DOCS_MAX_MODEL_CALLS", "99999999999999999999999", std::nullopt, calls_rule},
      {"ZORV_DOCS_MAX_MODEL_CALLS", "2.5", std::nullopt, calls_rule},
      {"ZORV_DOCS_MAX_MODEL_CALLS", "+3", std::nullopt, calls_rule},
      {"ZORV_DOCS_MAX_MODEL_CALLS", " 3", std::nullopt, calls_rule},
      {"ZORV_DOCS_MAX_MODEL_CALLS", "ten", std::nullopt, calls_rule},
      {"ZORV_DOCS_MAX_COST_USD", "0.25", 0.25, cost_rule},
      {"ZORV_DOCS_MAX_COST_USD", "0", std::nullopt, cost_rule},
      {"ZORV_DOCS_MAX_COST_USD", "-1", std::nullopt, cost_rule},
      {"ZORV_DOCS_MAX_COST_USD", "inf", std::nullopt, cost_rule},
      {"ZORV_DOCS_MAX_COST_USD", "$1", std::nullopt, cost_rule},
  };
  for (const auto& c : cases) {
    env.set(c.name, c.value);
    auto config = DocsConfig::from_options("docs", with_key());
    // The variable is unset at once, so each case tests one variable alone.
    env.set(c.name, nullptr);
    const std::string label = std::string(c.name) + "=" + c.value;
    if (!c.parsed) {
      ASSERT_FALSE(config.has_value()) << label;
      // A refused value gives a two-item chain: the parsing context with the raw value, then the
      // rule.
      EXPECT_EQ(config.error().chain(),
                (std::vector<std::string>{std::string("parsing ") + c.name + "=\"" + c.value + "\"", c.rule}))
          << label;
      continue;
    }
    ASSERT_TRUE(config.has_value()) << label << ": " << config.error().describe();
    const std::string name = c.name;
    // The field that matches the variable is picked. A missing cost cap reads as −1, so it cannot
    // match an expected value.
    const double value = name == "ZORV_DOCS_STALL_TIMEOUT_S"     ? config->stall_timeout_s
                         : name == "ZORV_DOCS_CONNECT_TIMEOUT_S" ? config->connect_timeout_s
                         : name == "ZORV_DOCS_MAX_MODEL_CALLS"   ? static_cast<double>(config->max_model_calls)
                                                                 : config->max_cost_usd.value_or(-1);
    EXPECT_EQ(value, *c.parsed) << label;
  }
}

TEST_F(DocsConfigTest, ExplicitLimitsWinOverTheEnvironmentAndFollowTheSameRules) {
  // Both variables are invalid, but the options cover them, so they are not parsed.
  env.set("ZORV_DOCS_STALL_TIMEOUT_S", "abc");
  env.set("ZORV_DOCS_MAX_MODEL_CALLS", "abc");
  DocsConfigOptions options = with_key();
  options.stall_timeout_s = 1.5;
  options.max_model_calls = 3;
  auto config = DocsConfig::from_options("docs", options);
  ASSERT_TRUE(config.has_value()) << config.error().describe();
  EXPECT_EQ(config->stall_timeout_s, 1.5);
  EXPECT_EQ(config->max_model_calls, 3u);

  options.max_model_calls = 0;
  // An explicit value is checked by the same rule and is reported without the parsing context a
  // variable gets.
  EXPECT_EQ(DocsConfig::from_options("docs", options).error().describe(),
            "a model-call cap must be a whole number from 1 to 1000000");
  options.max_model_calls = 3;
  options.connect_timeout_s = 0.0;
  EXPECT_EQ(DocsConfig::from_options("docs", options).error().describe(),
            "a timeout must be a number of seconds above 0 and at most 86400");
}

TEST_F(DocsConfigTest, ACostCapNeedsAPriceAboveZero) {
  env.set("ZORV_DOCS_MAX_COST_USD", "1");
  // With both prices at 0 the estimate never rises, so a cost cap is refused.
  auto free = DocsConfig::from_options("docs", with_key(0.0, 0.0));
  ASSERT_FALSE(free.has_value());
  EXPECT_EQ(free.error().message(),
            "a cost cap needs a token price above 0: with both prices at 0 the estimated cost stays 0");
  // One price above 0 is enough for the cap to apply.
  auto priced = DocsConfig::from_options("docs", with_key(0.0, 2.0));
  ASSERT_TRUE(priced.has_value());
  EXPECT_EQ(priced->max_cost_usd, 1.0);
}

TEST(Prompts, SystemPromptAndUserPromptAreFixed) {
  // The length and opening are pinned, so any edit to the system prompt shows up here.
  EXPECT_EQ(kSystemPrompt.size(), 1078u);
  EXPECT_TRUE(kSystemPrompt.starts_with("You are a documentation retrieval agent."));
  // The question is placed as given, with its spaces kept, after "Question: ".
  EXPECT_EQ(
      user_prompt(" q "),
      "Question:  q \n\nBefore answering, make sure each distinct part of the question is backed by at least one read "
      "non-index document. Return only the final JSON object after using the docs tools. If the answer is absent "
      "from the docs, use this answer exactly: \"It is not possible to find an answer in the docs.\"");
}

}  // namespace
}  // namespace zorv::docs
