/*
 * Derives the cost of a model call: extract_cost reads a figure the provider reported,
 * estimate_cost prices the token counts from a two-entry table, and build_usage stores whichever
 * applies in the usage's extra object, preferring the reported one.
 */
#include "providers/cost.hpp"

#include <array>
#include <cmath>

namespace zorv::providers {

namespace {

struct Price {
  std::string_view model;
  double input;
  double output;
};

constexpr std::array<Price, 2> kPrices{{
    {"gpt-4o", 2.5, 10.0},
    {"gpt-4o-mini", 0.15, 0.6},
}};

// Looks up `first`, or `second` only when `first` is absent. Present but not a number: nothing.
std::optional<double> number_member(const Json& object, const char* first, const char* second) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(first);
  // Falls back to the second key only when the first is missing, not when it holds a non-number.
  if (it == object.end()) it = object.find(second);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

Json cost_extra(double cost, const char* source) {
  // JSON has no NaN or infinity, so such a cost is stored as null.
  Json value = std::isfinite(cost) ? Json(cost) : Json(nullptr);
  return Json{{"cost", std::move(value)}, {"cost_source", source}};
}

}  // namespace

std::optional<double> extract_cost(const Json& usage) {
  if (auto cost = number_member(usage, "cost", "total_cost")) return cost;
  if (!usage.is_object()) return std::nullopt;
  const auto details = usage.find("cost_details");
  if (details == usage.end()) return std::nullopt;
  return number_member(*details, "total_cost", "cost");
}

std::optional<std::pair<double, double>> table_price(std::string_view model) {
  // With no colon, find gives npos and the whole name is the key.
  const std::string_view key = model.substr(0, model.find(':'));
  for (const Price& price : kPrices) {
    if (price.model == key) return std::pair{price.input, price.output};
  }
  return std::nullopt;
}

std::optional<double> estimate_cost(std::uint64_t input_tokens, std::uint64_t output_tokens, std::string_view model) {
  const auto price = table_price(model);
  if (!price) return std::nullopt;
  // For gpt-4o with 1000 input and 500 output tokens: (1000 × 2.5 + 500 × 10) / 1 000 000 = 0.0075
  // dollars.
  return (static_cast<double>(input_tokens) * price->first + static_cast<double>(output_tokens) * price->second) /
         1000000.0;
}

core::Usage build_usage(std::uint64_t input_tokens, std::uint64_t output_tokens, std::optional<double> reported,
                        std::string_view model) {
  core::Usage usage{input_tokens, output_tokens, Json(nullptr)};
  // A reported cost is used even when it is 0, and the price table is then not consulted.
  if (reported) {
    usage.extra = cost_extra(*reported, "router");
  } else if (auto estimate = estimate_cost(input_tokens, output_tokens, model)) {
    usage.extra = cost_extra(*estimate, "estimated");
  }
  return usage;
}

}  // namespace zorv::providers
