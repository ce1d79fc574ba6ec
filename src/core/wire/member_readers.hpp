#pragma once
// The readers of the unions and enumerations that records, events and policies hold as members,
// for the table-driven reader (core/wire/field_read.hpp). Each has its own reader, because a
// union is read by name rather than by field.

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/event.hpp"
#include "core/model.hpp"
#include "core/record.hpp"
#include "core/wire/field_read.hpp"

namespace zorv::core::wire {

template <class T, Result<T> (*Read)(const Json&)>
struct ReadWith {
  static Result<T> read(const Json& doc) { return Read(doc); }
};

template <>
struct ReaderOf<ModelSelector> : ReadWith<ModelSelector, read_model_selector> {};
template <>
struct ReaderOf<StopReason> : ReadWith<StopReason, read_stop_reason> {};
template <>
struct ReaderOf<ModelDelta> : ReadWith<ModelDelta, read_model_delta> {};
template <>
struct ReaderOf<SummaryCoverage> : ReadWith<SummaryCoverage, read_summary_coverage> {};
template <>
struct ReaderOf<OpOutcome> : ReadWith<OpOutcome, read_op_outcome> {};
template <>
struct ReaderOf<HookPhase> : ReadWith<HookPhase, read_hook_phase> {};
template <>
struct ReaderOf<Decision> : ReadWith<Decision, read_decision> {};
template <>
struct ReaderOf<SteerMode> : ReadWith<SteerMode, read_steer_mode> {};
template <>
struct ReaderOf<Record> : ReadWith<Record, read_record> {};

}  // namespace zorv::core::wire
