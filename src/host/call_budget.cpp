/*
 * Counts the model calls of one engine and the tokens they report, and decides when the call being
 * admitted must be the last. admit checks caps before it counts the call. The cost is estimated
 * only from usage added so far, so the cost cap sees only calls whose usage was reported earlier.
 * Once a last call has been admitted, cap_ stays set and every later admit is refused.
 */
#include "host/call_budget.hpp"

#include <fmt/format.h>

#include <utility>

namespace zorv::host {

CallBudget::CallBudget(CallLimits limits) : limits_(std::move(limits)) {}

Admission CallBudget::admit(bool answers) {
  // A last call has already gone out, so nothing more is sent.
  if (cap_) return Admission::Refused;
  // A compaction call skips the cap check but is still counted below.
  const std::optional<Cap> cap = answers ? reached() : std::nullopt;
  ++calls_;
  if (!cap) return Admission::AsAsked;
  cap_ = cap;
  return Admission::LastCall;
}

void CallBudget::add_usage(const core::Usage& usage) {
  tokens_in_ += usage.input_tokens;
  tokens_out_ += usage.output_tokens;
}

double CallBudget::cost_usd() const {
  // Prices are per million tokens: 200000 input tokens at 3 USD per million estimate 0.6 USD.
  return (static_cast<double>(tokens_in_) * limits_.prices.input_usd_per_m_tokens +
          static_cast<double>(tokens_out_) * limits_.prices.output_usd_per_m_tokens) /
         1e6;
}

// The call about to go out is the last one the model-call cap allows, or the money is spent.
std::optional<Cap> CallBudget::reached() const {
  // calls_ + 1 includes the call being admitted. With a cap of 3, calls 1 and 2 go as asked and
  // call 3 is the last, so three go out in all.
  if (limits_.max_model_calls && calls_ + 1 >= *limits_.max_model_calls) return Cap::ModelCalls;
  if (limits_.max_cost_usd && cost_usd() >= *limits_.max_cost_usd) return Cap::Cost;
  return std::nullopt;
}

std::string CallBudget::describe_cap() const {
  if (cap_ == Cap::Cost) {
    // Any cap other than Cost, including none, is described as the model-call cap.
    return fmt::format("the cost cap of ${} (estimated ${:.6f} spent)", limits_.max_cost_usd.value_or(0), cost_usd());
  }
  return fmt::format("the cap of {} model calls", limits_.max_model_calls.value_or(0));
}

core::ModelRequest last_call_request(core::ModelRequest request, const std::string& note) {
  // Removing the tools leaves the model only text to reply with, and the note asks for the answer.
  request.tools.clear();
  request.blocks.push_back(core::ContextBlock{core::Role::User, {core::content::Text{note}}});
  return request;
}

}  // namespace zorv::host
