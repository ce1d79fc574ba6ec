#pragma once
// The size figures and labels the engine attaches to events and display calls.

#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "core/event.hpp"
#include "core/model.hpp"

namespace zorv::host {

// The reported output token count when there is one (capped at the largest u32), else the text
// estimate of the answer.
std::uint32_t model_output_estimate(const core::ModelOutput& output, const core::Usage& usage);

// 0 for a grant; the text estimate of the reason for a denial.
std::uint32_t decision_estimate(const core::Decision& decision);

// "agent:NAME", "agent:" with the first four words of the prompt, or "agent".
std::string agent_label(const Json& config);

}  // namespace zorv::host
