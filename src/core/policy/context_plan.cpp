/*
 * Turns a context plan into a model request and keeps its token totals. Each plan entry has a
 * disposition, and every kind except Omitted carries the block that goes into the request.
 * ContextBudgetTotals::add sorts an entry's estimate under its kind. make builds a plan with no
 * cache hints and a null extra, and with_extra can set that extra afterwards.
 */
#include "core/policy/context_plan.hpp"

#include "base/overloaded.hpp"

namespace zorv::core {

// The pointer refers into the disposition itself and is valid only as long as that variant lives
// unchanged.
const ContextBlock* as_request_block(const ContextDisposition& disposition) {
  if (const auto* d = std::get_if<disposition::Included>(&disposition)) return &d->block;
  if (const auto* d = std::get_if<disposition::Referenced>(&disposition)) return &d->block;
  if (const auto* d = std::get_if<disposition::Summarized>(&disposition)) return &d->block;
  return nullptr;
}

void ContextBudgetTotals::add(const ContextDisposition& disposition, std::uint32_t est_tokens) {
  const std::uint64_t tokens = est_tokens;
  std::visit(overloaded{
                 [&](const disposition::Included&) { included_tokens += tokens; },
                 [&](const disposition::Referenced&) { referenced_tokens += tokens; },
                 [&](const disposition::Summarized&) { summarized_tokens += tokens; },
                 [&](const disposition::Omitted&) { omitted_tokens += tokens; },
             },
             disposition);
  // Omitted tokens are counted but not used: Included 100 plus Omitted 50 gives used 100 and
  // omitted 50.
  if (!std::holds_alternative<disposition::Omitted>(disposition)) used_tokens += tokens;
}

ContextPlan ContextPlan::make(TokenBudget budget, std::vector<ContextPlanEntry> entries, ContextBudgetTotals totals,
                              std::vector<ToolSchema> tools, SamplingParams params) {
  return ContextPlan{budget, std::move(entries), totals, {}, std::move(tools), params, Json()};
}

// Callable only on an rvalue, so it moves the whole plan out instead of copying its entries.
ContextPlan ContextPlan::with_extra(Json value) && {
  extra = std::move(value);
  return std::move(*this);
}

ModelRequest ContextPlan::to_model_request() const {
  // Tools, params and extra are copied from the plan, so the request outlives it.
  ModelRequest request{{}, tools, params, extra};
  for (const auto& entry : entries) {
    if (const ContextBlock* block = as_request_block(entry.disposition)) request.blocks.push_back(*block);
  }
  return request;
}

}  // namespace zorv::core
