// The run's configuration: options, then environment variables, then defaults.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>

#include "docs/config.hpp"
#include "docs/prompts.hpp"

namespace zorv::docs {
namespace {

// Sets (or unsets) environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // Records the variable's current value before changing it, so the destructor can put it back; a
  // null value unsets the variable rather than setting it to an empty string.
  void set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  // Walks every remembered entry and either writes the saved value back or unsets the variable
  // when it had no value before the test.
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
  // A null from getenv means the variable was unset, which is kept as nullopt so that unset and
  // empty stay distinct. The value is copied into a std::string at once because later setenv calls
  // may invalidate the pointer getenv returned.
  void remember(const char* name) {
    const char* current = std::getenv(name);
    saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
  }
  // One entry per set call, in call order: the variable name and its value before that call, or
  // nullopt if it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Options with a non-empty api_key, so from_options gets past the key check. A price left as
// nullopt leaves that price to the environment variable or the default.
DocsConfigOptions with_key(std::optional<double> input = std::nullopt, std::optional<double> output = std::nullopt) {
  DocsConfigOptions options;
  options.api_key = "k";
  options.input_usd_per_m_tokens = input;
  options.output_usd_per_m_tokens = output;
  return options;
}

// Every variable the configuration reads. The fixture clears all of them, so variables from the
// machine running the tests cannot change the results.
constexpr const char* kVars[] = {"ZORV_DOCS_API_KEY", "ZORV_DOCS_MODEL", "ZORV_DOCS_BASE_URL",
                                 "ZORV_DOCS_INPUT_USD_PER_M_TOKENS", "ZORV_DOCS_OUTPUT_USD_PER_M_TOKENS"};

class DocsConfigTest : public ::testing::Test {
 protected:
  // Unsets each variable through env, so each test starts from the defaults and the runner's own
  // values come back afterwards.
  void SetUp() override {
    for (const char* name : kVars) env.set(name, nullptr);
  }
  ScopedEnv env;
};

TEST_F(DocsConfigTest, DefaultsApplyBehindOptionsAndEnvironment) {
  env.set("ZORV_DOCS_API_KEY", "");
  auto config = DocsConfig::from_options("docs", {});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->api_key, "");
  EXPECT_EQ(config->model, "google/gemma-4-31B-it:cerebras");
  EXPECT_EQ(config->base_url, "https://router.huggingface.co/v1");
  // The default prices are 1.0 for input and 1.5 for output, per million tokens.
  EXPECT_EQ(config->input_usd_per_m_tokens, 1.0);
  EXPECT_EQ(config->output_usd_per_m_tokens, 1.5);
  EXPECT_EQ(config->sampling.temperature, 0.0F);
  EXPECT_EQ(config->sampling.max_tokens, std::nullopt);
  // root is taken unchanged from the first argument to from_options.
  EXPECT_EQ(config->root, "docs");

  // From here on the precedence is checked. The same model is set in the environment and in the
  // options, and the option must win.
  env.set("ZORV_DOCS_MODEL", "env/model");
  DocsConfigOptions options;
  options.model = "option/model";
  options.api_key = "key";
  EXPECT_EQ(DocsConfig::from_options("docs", options)->model, "option/model");
  // with_key leaves model unset, so the environment value beats the built-in default.
  EXPECT_EQ(DocsConfig::from_options("docs", with_key())->model, "env/model");
}

// The price variable below is invalid, yet the reported error is about the key, so the key is
// checked before any price is parsed.
TEST_F(DocsConfigTest, MissingKeyFailsFirst) {
  env.set("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", "abc");
  auto config = DocsConfig::from_options("docs", {});
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), "pass api_key or set ZORV_DOCS_API_KEY");
  // A key that is not valid UTF-8 counts as unset.
  env.set("ZORV_DOCS_API_KEY", "\xff\xfe");
  EXPECT_EQ(DocsConfig::from_options("docs", {}).error().message(), "pass api_key or set ZORV_DOCS_API_KEY");
}

// Strict parsing accepts plain decimals with an optional plus sign, an exponent or a leading dot,
// and an underflow that rounds to zero. It rejects surrounding spaces, hex, inf, NaN, an empty
// value, an overflow and negatives. "-0.0" passes because negative zero is not less than zero,
// while "-1" fails.
TEST_F(DocsConfigTest, PriceVariablesParseStrictly) {
  struct Case {
    const char* value;
    std::optional<double> price;
  };
  const std::vector<Case> cases{
      {"2.5", 2.5}, {"+3", 3.0}, {"1e2", 100.0}, {"0", 0.0}, {"-0.0", -0.0}, {".5", 0.5}, {"1e-999", 0.0},
      {"abc", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {"inf", std::nullopt}, {"NaN", std::nullopt},
      {" 2", std::nullopt}, {"2 ", std::nullopt}, {"0x10", std::nullopt}, {"1e999", std::nullopt}, {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    env.set("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", c.value);
    auto price = parse_env_f64("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", 1.0);
    if (c.price) {
      ASSERT_TRUE(price.has_value()) << c.value;
      EXPECT_EQ(*price, *c.price) << c.value;
    } else {
      ASSERT_FALSE(price.has_value()) << c.value;
      // A rejected value is quoted verbatim in the top-level message, which names the variable
      // being parsed.
      EXPECT_EQ(price.error().message(), std::string("parsing ZORV_DOCS_INPUT_USD_PER_M_TOKENS=\"") + c.value + "\"") << c.value;
    }
  }
  // For a negative value, message() gives the parsing context and the last entry of the error
  // chain gives the reason.
  env.set("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", "-1");
  const auto negative = parse_env_f64("ZORV_DOCS_INPUT_USD_PER_M_TOKENS", 1.0);
  EXPECT_EQ(negative.error().chain().back(), "token price must be a finite non-negative number");
}

// The output price variable holds "abc", which would fail to parse. The explicit 0.0 prices in the
// options are used instead, so the environment value is never parsed, and zero itself is an
// accepted price.
TEST_F(DocsConfigTest, ExplicitPricesAreValidatedAndWinOverTheEnvironment) {
  env.set("ZORV_DOCS_OUTPUT_USD_PER_M_TOKENS", "abc");
  auto config = DocsConfig::from_options("docs", with_key(0.0, 0.0));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->output_usd_per_m_tokens, 0.0);
  // A negative, NaN or infinite price given in the options is refused. The message is the bare
  // reason, with no "parsing" context, because no variable was read.
  for (const double bad : {-0.5, std::nan(""), static_cast<double>(INFINITY)}) {
    auto refused = DocsConfig::from_options("docs", with_key(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "token price must be a finite non-negative number");
  }
}

TEST(Prompts, SystemPromptAndUserPromptAreFixed) {
  // Pinning the exact length makes any edit to the system prompt fail this test until the number
  // is updated.
  EXPECT_EQ(kSystemPrompt.size(), 1078u);
  EXPECT_TRUE(kSystemPrompt.starts_with("You are a documentation retrieval agent."));
  // The question goes in unchanged after "Question: ", so its leading and trailing spaces are
  // kept.
  EXPECT_EQ(user_prompt(" q "),
            "Question:  q \n\nBefore answering, make sure each distinct part of the question is backed by at least one read "
            "non-index document. Return only the final JSON object after using the docs tools. If the answer is absent "
            "from the docs, use this answer exactly: \"It is not possible to find an answer in the docs.\"");
}

}  // namespace
}  // namespace zorv::docs
