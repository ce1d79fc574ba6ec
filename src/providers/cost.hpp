#pragma once
// Usage and cost of one model call: the token counts the provider reported, and a cost in US
// dollars that is either the provider's own figure or an estimate from a small price table.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "core/model.hpp"

namespace zorv::providers {

// The cost a provider's usage record reports, if any: "cost", else "total_cost"; failing that,
// "cost_details"."total_cost", else "cost_details"."cost". A member that is present but not a
// number ends its step without trying the other key of that step.
std::optional<double> extract_cost(const Json& usage);

// US dollars per million (input, output) tokens. The model name is compared up to its first
// colon, exactly: "gpt-4o:fast" is priced as "gpt-4o".
std::optional<std::pair<double, double>> table_price(std::string_view model);

// (input × input price + output × output price) / 1 000 000 for a priced model.
std::optional<double> estimate_cost(std::uint64_t input_tokens, std::uint64_t output_tokens, std::string_view model);

// The usage of a finished call. `extra` is {"cost": C, "cost_source": "router"} for a reported
// cost (which wins even when it is 0), {"cost": C, "cost_source": "estimated"} for a priced
// model, null otherwise. A cost that is not finite is written as null.
core::Usage build_usage(std::uint64_t input_tokens, std::uint64_t output_tokens, std::optional<double> reported,
                        std::string_view model);

}  // namespace zorv::providers
