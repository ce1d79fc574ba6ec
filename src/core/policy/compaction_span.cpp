// The default span to summarise: start at the oldest entry still projected in full, grow until the
// content reaches half the budget, and leave the newest compactable entry out.
#include "core/policy/compaction_span.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/overloaded.hpp"

namespace zorv::core {
namespace {

// At least this many entries go into a span before it may stop, so that a single large entry
// is summarised together with what follows it.
constexpr std::size_t kMinPairsInSpan = 2;

struct Candidate {
  Seq seq;
  std::uint32_t est_tokens = 0;
};

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - a;
  return b > room ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// The log is ordered by seq and normally holds seq n at index n; a log that does not start at 0
// (a child's forked copy, a trimmed test log) is searched instead.
const LogEntry* find_by_seq(std::span<const LogEntry> log, Seq seq) {
  if (seq.value < log.size() && log[seq.value].seq == seq) return &log[seq.value];
  const auto it = std::ranges::lower_bound(log, seq, {}, &LogEntry::seq);
  if (it != log.end() && it->seq == seq) return &*it;
  return nullptr;
}

// Included, compactable log entries, in plan order: a grouped tool result follows its call.
std::vector<Candidate> collect_candidates(std::span<const LogEntry> log, const ContextPlan& plan) {
  std::vector<Candidate> out;
  for (const ContextPlanEntry& entry : plan.entries) {
    const auto* from_log = std::get_if<source::LogEntry>(&entry.source);
    if (from_log == nullptr || !std::holds_alternative<disposition::Included>(entry.disposition)) continue;
    const LogEntry* logged = find_by_seq(log, from_log->seq);
    if (logged == nullptr || !is_compactable_record(logged->record)) continue;
    out.push_back(Candidate{logged->seq, content_est_tokens(logged->record).value_or(0)});
  }
  return out;
}

}  // namespace

bool is_compactable_record(const Record& record) {
  return std::visit(overloaded{
                        [](const record::UserMessage&) { return true; },
                        [](const record::ModelOutput&) { return true; },
                        [](const record::ToolResult&) { return true; },
                        [](const record::Plan&) { return true; },
                        [](const record::TodoList&) { return true; },
                        [](const record::Hook&) { return true; },
                        // Summaries are not summarised again; active skills stay in the context;
                        // operation ends never reach it.
                        [](const record::Summary&) { return false; },
                        [](const record::SkillActivated&) { return false; },
                        [](const record::OpEnded&) { return false; },
                    },
                    record);
}

std::optional<CompactionTarget> default_compaction_target(std::span<const LogEntry> log, const ContextPlan& plan) {
  std::vector<Candidate> candidates = collect_candidates(log, plan);
  if (candidates.size() < kMinPairsInSpan) return std::nullopt;
  candidates.pop_back();  // the newest compactable entry always stays in the context

  const std::uint64_t target = std::max<std::uint64_t>(plan.budget.max_tokens / 2, 1);
  const Seq start = candidates.front().seq;
  Seq end = start;
  std::uint32_t est_tokens_in = 0;
  std::size_t taken = 0;
  for (const Candidate& candidate : candidates) {
    end = candidate.seq;
    est_tokens_in = saturating_add(est_tokens_in, candidate.est_tokens);
    ++taken;
    if (taken >= kMinPairsInSpan && est_tokens_in >= target) break;
  }
  if (est_tokens_in == 0) return std::nullopt;
  return CompactionTarget{SeqRange{start, end}, est_tokens_in};
}

}  // namespace zorv::core
