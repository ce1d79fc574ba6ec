// Cost lookup in usage records, the price table, estimates and the usage of a call.
#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <limits>
#include <optional>

#include "providers/cost.hpp"

namespace zorv::providers {
namespace {

// `usage` is JSON text parsed by the test; a `nullopt` cost means no cost is expected to be found.
struct CostCase {
  const char* name;
  const char* usage;
  std::optional<double> cost;
};

// Makes gtest print the case name, rather than the raw bytes, when a case fails.
void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

class ExtractCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(ExtractCost, TakesTheFirstNumberInLookupOrder) {
  EXPECT_EQ(extract_cost(Json::parse(GetParam().usage)), GetParam().cost);
}

// The cases pin down this lookup order. A numeric "cost" wins, and integers are accepted.
// "total_cost" is used only when the "cost" key is absent: a null "cost" skips it but still goes
// on to "cost_details". Inside "cost_details", a numeric "total_cost" wins, then "cost", and a
// null "total_cost" ends the lookup. Strings, a non-object "cost_details" and a non-object usage
// all give no cost.
INSTANTIATE_TEST_SUITE_P(
    Lookups, ExtractCost,
    ::testing::Values(CostCase{"Cost", R"({"cost":0.0031})", 0.0031}, CostCase{"IntegerCost", R"({"cost":2})", 2.0},
                      CostCase{"TotalCostWhenCostIsAbsent", R"({"total_cost":0.5})", 0.5},
                      CostCase{"CostWinsOverTotalCost", R"({"cost":0.1,"total_cost":0.5})", 0.1},
                      CostCase{"NullCostDoesNotFallBackToTotalCost", R"({"cost":null,"total_cost":0.002})",
                               std::nullopt},
                      CostCase{"NullCostGoesOnToDetails",
                               R"({"cost":null,"total_cost":0.002,"cost_details":{"total_cost":0.3}})", 0.3},
                      CostCase{"StringCostIsNoCost", R"({"cost":"0.1"})", std::nullopt},
                      CostCase{"DetailsTotalCost", R"({"cost_details":{"total_cost":0.7,"cost":0.9}})", 0.7},
                      CostCase{"DetailsCostWhenTotalIsAbsent", R"({"cost_details":{"cost":0.9}})", 0.9},
                      CostCase{"DetailsTotalCostNullEndsTheLookup",
                               R"({"cost_details":{"total_cost":null,"cost":0.9}})", std::nullopt},
                      CostCase{"DetailsNotAnObject", R"({"cost_details":3})", std::nullopt},
                      CostCase{"Nothing", R"({"prompt_tokens":3})", std::nullopt},
                      CostCase{"NotAnObject", R"(7)", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Everything from the first colon on is dropped, and the rest must match a table name exactly.
// Case, prefixes such as "openai/" and suffixes such as "-2024" all prevent a match.
TEST(TablePrice, ComparesTheNameUpToTheFirstColonExactly) {
  using Price = std::optional<std::pair<double, double>>;
  EXPECT_EQ(table_price("gpt-4o"), (Price{{2.5, 10.0}}));
  EXPECT_EQ(table_price("gpt-4o-mini"), (Price{{0.15, 0.6}}));
  EXPECT_EQ(table_price("gpt-4o:fast:eu"), (Price{{2.5, 10.0}}));
  EXPECT_EQ(table_price("gpt-4o-mini:free"), (Price{{0.15, 0.6}}));
  EXPECT_EQ(table_price("openai/gpt-4o"), Price{});
  EXPECT_EQ(table_price("GPT-4o"), Price{});
  EXPECT_EQ(table_price("gpt-4o-2024"), Price{});
  EXPECT_EQ(table_price(""), Price{});
}

// The table prices are per million tokens. For "gpt-4o", 1000 × 2.5 / 1e6 + 500 × 10 / 1e6 =
// 0.0025 + 0.005 = 0.0075; for "gpt-4o-mini", one million tokens each way gives 0.15 + 0.6 = 0.75.
TEST(EstimateCost, UsesTheTablePerMillionTokens) {
  EXPECT_EQ(estimate_cost(1000, 500, "gpt-4o"), 0.0075);
  EXPECT_EQ(estimate_cost(1000000, 1000000, "gpt-4o-mini"), 0.75);
  EXPECT_EQ(estimate_cost(0, 0, "gpt-4o"), 0.0);
  EXPECT_EQ(estimate_cost(1000, 500, "llama"), std::nullopt);
}

// A reported cost wins and is tagged "router", even when it is 0.0. Without one, a table estimate
// is tagged "estimated". With neither, `extra` is null.
TEST(BuildUsage, ReportedThenEstimatedThenNothing) {
  EXPECT_EQ(compact(core::write_json(build_usage(1000, 500, std::nullopt, "gpt-4o"))),
            R"({"input_tokens":1000,"output_tokens":500,"extra":{"cost":0.0075,"cost_source":"estimated"}})");
  EXPECT_EQ(compact(core::write_json(build_usage(1000, 500, 0.0, "gpt-4o"))),
            R"({"input_tokens":1000,"output_tokens":500,"extra":{"cost":0.0,"cost_source":"router"}})");
  EXPECT_EQ(compact(core::write_json(build_usage(1, 2, 0.0031, "anything"))),
            R"({"input_tokens":1,"output_tokens":2,"extra":{"cost":0.0031,"cost_source":"router"}})");
  EXPECT_EQ(compact(core::write_json(build_usage(1, 2, std::nullopt, "anything"))),
            R"({"input_tokens":1,"output_tokens":2,"extra":null})");
  // A non-finite reported cost is written as a null cost but keeps the source "router".
  const core::Usage infinite = build_usage(1, 2, std::numeric_limits<double>::infinity(), "anything");
  EXPECT_TRUE(infinite.extra.at("cost").is_null());
  EXPECT_EQ(infinite.extra.at("cost_source"), "router");
}

}  // namespace
}  // namespace zorv::providers
