#pragma once
// Logs for tests, entry by entry, with contiguous sequence numbers and operation numbers counted
// from `first_op` (model calls' ends name their operation themselves).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/record.hpp"

namespace zorv::core::testing {

class LogBuilder {
 public:
  explicit LogBuilder(std::uint64_t first_op = 0) : next_op_(first_op) {}

  LogBuilder& user(std::string text) { return add(record::UserMessage{std::move(text), 1}); }
  LogBuilder& output(std::string text, std::vector<ToolCall> calls = {}) {
    return add(record::ModelOutput{OpId{next_op_++},
                                   ModelOutput{std::move(text), std::nullopt, std::move(calls), stop::EndTurn{}}, 1});
  }
  // A tool result; a tool not named is "t".
  LogBuilder& result(std::string tool, Json value) {
    return add(record::ToolResult{OpId{next_op_++}, std::move(tool), "c", std::move(value), std::nullopt, 1});
  }
  LogBuilder& result(Json value) { return result("t", std::move(value)); }
  // The end of an operation that is not a model call.
  LogBuilder& ended(OpOutcome outcome) { return add(record::OpEnded{OpId{next_op_++}, std::move(outcome), OpMeta{}}); }
  // The end of model call `op` on the "docs" model.
  LogBuilder& model_end(OpOutcome outcome, std::optional<Usage> usage, std::uint64_t op) {
    return add(record::OpEnded{OpId{op}, std::move(outcome),
                               OpMeta{{}, {}, ModelSelector::named("docs"), std::nullopt, usage, Json()}});
  }
  // `count` plan entries, which only take room.
  LogBuilder& filler(int count) {
    for (int i = 0; i < count; ++i) add(record::Plan{"p", 1});
    return *this;
  }
  const Log& log() const { return log_; }

 private:
  LogBuilder& add(Record record) {
    log_.push_back(LogEntry{Seq{log_.size()}, Timestamp{}, std::move(record)});
    return *this;
  }
  Log log_;
  std::uint64_t next_op_;
};

}  // namespace zorv::core::testing
