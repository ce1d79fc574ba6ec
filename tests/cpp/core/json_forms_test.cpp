// Written forms of log entries, records and events, key for key; and the small record queries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/command.hpp"
#include "core/event.hpp"
#include "core/record.hpp"
#include "json_forms.hpp"

namespace zorv::core {
namespace {

using zorv::testing::expect_forms;
using zorv::testing::FormCase;

// A dynamic value built out of key order, so a form that keeps insertion order shows up.
Json unsorted() { return Json::parse(R"({"b": 2, "a": 1})"); }

// Meta for an operation that made no model call: it has start and end times only. Its written form
// keeps model and usage as null but drops the routing key.
OpMeta capability_meta() {
  return OpMeta{Timestamp{10}, Timestamp{20}, std::nullopt, std::nullopt, std::nullopt, Json()};
}

// Meta for a model call: a named selector, a routing decision with recorded inputs, and usage of
// 812 input and 40 output tokens.
OpMeta model_call_meta() {
  // The inputs are parsed with phase before failures, yet the written form lists failures first,
  // so dynamic keys come out sorted.
  const auto routing = RoutingDecision::make(ModelSelector::named("medium"), {"default tier"})
                           .with_inputs(Json::parse(R"({"phase": "Initial", "failures": 0})"));
  // The fields in order are the start and end times, model, routing, usage and extra.
  return OpMeta{Timestamp{1700000000100},       Timestamp{1700000000900},
                ModelSelector::named("medium"), routing,
                Usage{812, 40, Json()},         Json()};
}

// A record is written as an object with one key, the variant's name. A fieldless outcome such as
// Ok becomes a bare string.
TEST(JsonFormsLogEntry, EndOfModelCall) {
  const LogEntry entry{Seq{2}, Timestamp{1700000000900}, record::OpEnded{OpId{0}, outcome::Ok{}, model_call_meta()}};
  // compact gives one-line text, so the expected string fixes both the key order and the spacing.
  EXPECT_EQ(
      compact(write_json(entry)),
      R"({"seq":2,"at":1700000000900,"record":{"OpEnded":{"op":0,"outcome":"Ok","meta":{)"
      R"("started_at":1700000000100,"ended_at":1700000000900,"model":{"Named":"medium"},)"
      R"("routing":{"selector":{"Named":"medium"},"reasons":["default tier"],"inputs":{"failures":0,"phase":"Initial"}},)"
      R"("usage":{"input_tokens":812,"output_tokens":40,"extra":null},"extra":null}}}})");
}

// A missing version removes the key entirely, and the out-of-order dynamic result comes out with
// sorted keys.
TEST(JsonFormsLogEntry, CapabilityResultWithoutVersion) {
  const LogEntry entry{Seq{3}, Timestamp{1700000001000},
                       record::ToolResult{OpId{1}, "docs_list", "call_1", unsorted(), std::nullopt, 57}};
  // The record's own keys follow field order (op, name, call_id, result, est_tokens), not
  // alphabetical order.
  EXPECT_EQ(compact(write_json(entry)),
            R"({"seq":3,"at":1700000001000,"record":{"ToolResult":{"op":1,"name":"docs_list","call_id":"call_1",)"
            R"("result":{"a":1,"b":2},"est_tokens":57}}})");
  // Five keys: op, name, call_id, result and est_tokens, with no version key.
  EXPECT_EQ(write_json(entry).at("record").at("ToolResult").size(), 5u);
}

// One case for each record kind, with optional fields both set and unset where the kind has them.
TEST(JsonFormsRecord, EveryVariant) {
  // An output that ends the turn with no reasoning and no tool calls. It is written with null
  // reasoning and an empty list.
  const ModelOutput output{"Done", std::nullopt, {}, stop::EndTurn{}};
  // Both summary cases share the range 3..9 and differ in coverage: Partial writes an object with
  // its reason, while Complete writes a bare name.
  const SeqRange span{Seq{3}, Seq{9}};
  // Each case pairs a label, a written value and the exact text expected for it. The skill case
  // writes an unset summary as null, whereas the tool result drops an unset version.
  expect_forms({
      {"user message", write_json(Record{record::UserMessage{"hi", 1}}),
       R"({"UserMessage":{"text":"hi","est_tokens":1}})"},
      {"model output", write_json(Record{record::ModelOutput{OpId{4}, output, 2}}),
       R"({"ModelOutput":{"op":4,"output":{"text":"Done","reasoning":null,"tool_calls":[],"stop":"EndTurn"},"est_tokens":2}})"},
      {"tool result with version between result and est_tokens",
       write_json(Record{record::ToolResult{OpId{6}, "docs_write", "c9", "ok", VersionRef{"guide.md", "v3"}, 9}}),
       R"({"ToolResult":{"op":6,"name":"docs_write","call_id":"c9","result":"ok",)"
       R"("version":{"object":"guide.md","version":"v3"},"est_tokens":9}})"},
      {"partial summary",
       write_json(Record{record::Summary{OpId{5}, "recap", span, coverage::Partial{"budget"},
                                         ModelSelector::named("small"), 400, 30}}),
       R"({"Summary":{"op":5,"text":"recap","summary_of":{"start":3,"end":9},"coverage":{"Partial":{"reason":"budget"}},)"
       R"("tier":{"Named":"small"},"est_tokens_in":400,"est_tokens_out":30}})"},
      {"complete summary",
       write_json(
           Record{record::Summary{OpId{5}, "", span, coverage::Complete{}, ModelSelector::named("small"), 1, 1}}),
       R"({"Summary":{"op":5,"text":"","summary_of":{"start":3,"end":9},"coverage":"Complete",)"
       R"("tier":{"Named":"small"},"est_tokens_in":1,"est_tokens_out":1}})"},
      {"skill without summary writes null",
       write_json(Record{record::SkillActivated{"lint", "Linting", std::nullopt, "Run it.", 4}}),
       R"({"SkillActivated":{"id":"lint","title":"Linting","summary":null,"instructions":"Run it.","est_tokens":4}})"},
      {"skill with summary",
       write_json(Record{record::SkillActivated{"lint", "Linting", "Checks style.", "Run it.", 4}}),
       R"({"SkillActivated":{"id":"lint","title":"Linting","summary":"Checks style.","instructions":"Run it.","est_tokens":4}})"},
      {"plan", write_json(Record{record::Plan{"1. read", 2}}), R"({"Plan":{"text":"1. read","est_tokens":2}})"},
      {"todo list", write_json(Record{record::TodoList{{{"read", true}, {"answer", false}}, 3}}),
       R"({"TodoList":{"items":[{"text":"read","done":true},{"text":"answer","done":false}],"est_tokens":3}})"},
      {"empty todo list", write_json(Record{record::TodoList{{}, 1}}), R"({"TodoList":{"items":[],"est_tokens":1}})"},
      {"hook", write_json(Record{record::Hook{HookPhase::PostTool, "audit", unsorted(), 3}}),
       R"({"Hook":{"phase":"PostTool","name":"audit","result":{"a":1,"b":2},"est_tokens":3}})"},
      {"capability op ended: null model and usage, no routing",
       write_json(Record{record::OpEnded{OpId{1}, outcome::Ok{}, capability_meta()}}),
       R"({"OpEnded":{"op":1,"outcome":"Ok","meta":{"started_at":10,"ended_at":20,"model":null,"usage":null,"extra":null}}})"},
  });
}

// Outcome and meta forms on their own, outside any record.
TEST(JsonFormsRecord, OutcomesAndMeta) {
  // Starts from the capability meta, so that extra is the only part that differs from its known
  // form.
  OpMeta with_extra = capability_meta();
  // An out-of-order extra, to show that meta's extra is written with sorted keys.
  with_extra.extra = unsorted();
  OpMeta routed_without_usage = model_call_meta();
  // Dropping usage from a routed meta: the usage key stays, written as null after routing.
  routed_without_usage.usage.reset();
  // The error case keeps its dynamic value whole with sorted keys (code before message). A cancel
  // with nothing streamed writes partial as null, and a freshly made routing decision has null
  // inputs.
  expect_forms({
      {"ok", write_json(OpOutcome{outcome::Ok{}}), R"("Ok")"},
      {"error holds a dynamic value",
       write_json(OpOutcome{outcome::Error{Json::parse(R"({"message": "boom", "code": 5})")}}),
       R"({"Error":{"code":5,"message":"boom"}})"},
      {"cancelled with partial text", write_json(OpOutcome{outcome::Cancelled{"Hel"}}),
       R"({"Cancelled":{"partial":"Hel"}})"},
      {"cancelled with nothing streamed", write_json(OpOutcome{outcome::Cancelled{Json()}}),
       R"({"Cancelled":{"partial":null}})"},
      {"meta extra", write_json(with_extra),
       R"({"started_at":10,"ended_at":20,"model":null,"usage":null,"extra":{"a":1,"b":2}})"},
      {"routing written after model, usage null after routing", write_json(routed_without_usage),
       R"({"started_at":1700000000100,"ended_at":1700000000900,"model":{"Named":"medium"},)"
       R"("routing":{"selector":{"Named":"medium"},"reasons":["default tier"],"inputs":{"failures":0,"phase":"Initial"}},)"
       R"("usage":null,"extra":null})"},
      {"fresh routing decision has null inputs", write_json(RoutingDecision::make(ModelSelector::named("big"), {})),
       R"({"selector":{"Named":"big"},"reasons":[],"inputs":null})"},
      {"seq range", write_json(SeqRange{Seq{3}, Seq{9}}), R"({"start":3,"end":9})"},
      {"todo item", write_json(TodoItem{"x", false}), R"({"text":"x","done":false})"},
      {"version ref", write_json(VersionRef{"a.md", "7"}), R"({"object":"a.md","version":"7"})"},
      {"hook phase", write_json(HookPhase::SessionStart), R"("SessionStart")"},
  });
}

// Every event kind. Fieldless kinds such as UserAbort and CompactContext are written as bare
// names. CapabilityDone and CapabilityError write an unset version or conflict as null, unlike the
// ToolResult record, which drops a missing version.
TEST(JsonFormsEvent, EveryVariant) {
  // An output with reasoning and one tool call whose arguments are out of order. They are written
  // sorted inside tool_calls.
  const ModelOutput output{"ok", "why", {ToolCall{"c1", "docs_list", unsorted()}}, stop::ToolUse{}};
  // The permission cases check quote escaping inside a denial reason. The Tick case uses the
  // largest 64-bit timestamp, which must come out as that exact integer.
  expect_forms({
      {"user input", write_json(Event{event::UserInput{"Where?", SteerMode::AppendAndContinue, 2}}),
       R"({"UserInput":{"content":"Where?","mode":"AppendAndContinue","est_tokens":2}})"},
      {"user abort is a bare name", write_json(Event{event::UserAbort{}}), R"("UserAbort")"},
      {"compact context is a bare name", write_json(Event{event::CompactContext{}}), R"("CompactContext")"},
      {"override cleared", write_json(Event{event::ModelOverride{std::nullopt}}),
       R"({"ModelOverride":{"selector":null}})"},
      {"override set", write_json(Event{event::ModelOverride{ModelSelector::named("big")}}),
       R"({"ModelOverride":{"selector":{"Named":"big"}}})"},
      {"plan accepted", write_json(Event{event::PlanAccepted{"p", 1}}),
       R"({"PlanAccepted":{"text":"p","est_tokens":1}})"},
      {"todo updated", write_json(Event{event::TodoUpdated{{{"a", true}}, 1}}),
       R"({"TodoUpdated":{"items":[{"text":"a","done":true}],"est_tokens":1}})"},
      {"hook fired", write_json(Event{event::HookFired{HookPhase::Stop, "h", Json(), 1}}),
       R"({"HookFired":{"phase":"Stop","name":"h","result":null,"est_tokens":1}})"},
      {"model delta", write_json(Event{event::ModelDelta{OpId{2}, delta::Text{"Hel"}}}),
       R"({"ModelDelta":{"op":2,"delta":{"Text":"Hel"}}})"},
      {"model done", write_json(Event{event::ModelDone{OpId{2}, output, Usage{5, 6, Json()}, 3}}),
       R"({"ModelDone":{"op":2,"output":{"text":"ok","reasoning":"why","tool_calls":[{"id":"c1","name":"docs_list",)"
       R"("args":{"a":1,"b":2}}],"stop":"ToolUse"},"usage":{"input_tokens":5,"output_tokens":6,"extra":null},"est_tokens":3}})"},
      {"model error", write_json(Event{event::ModelError{OpId{2}, Json::parse(R"({"message": "429"})")}}),
       R"({"ModelError":{"op":2,"error":{"message":"429"}}})"},
      {"capability chunk", write_json(Event{event::CapabilityChunk{OpId{3}, "part"}}),
       R"({"CapabilityChunk":{"op":3,"chunk":"part"}})"},
      {"capability done without version still writes it",
       write_json(Event{event::CapabilityDone{OpId{3}, unsorted(), std::nullopt, 4}}),
       R"({"CapabilityDone":{"op":3,"result":{"a":1,"b":2},"version":null,"est_tokens":4}})"},
      {"capability done with version", write_json(Event{event::CapabilityDone{OpId{3}, 1, VersionRef{"f", "v"}, 1}}),
       R"({"CapabilityDone":{"op":3,"result":1,"version":{"object":"f","version":"v"},"est_tokens":1}})"},
      {"capability error without conflict", write_json(Event{event::CapabilityError{OpId{3}, "bad", std::nullopt, 1}}),
       R"({"CapabilityError":{"op":3,"error":"bad","conflict":null,"est_tokens":1}})"},
      {"capability error with conflict",
       write_json(Event{event::CapabilityError{OpId{3}, "stale", VersionRef{"f", "v2"}, 2}}),
       R"({"CapabilityError":{"op":3,"error":"stale","conflict":{"object":"f","version":"v2"},"est_tokens":2}})"},
      {"agent done", write_json(Event{event::AgentDone{OpId{4}, "r", 1}}),
       R"({"AgentDone":{"op":4,"result":"r","est_tokens":1}})"},
      {"agent error", write_json(Event{event::AgentError{OpId{4}, "e", 1}}),
       R"({"AgentError":{"op":4,"error":"e","est_tokens":1}})"},
      {"user answer", write_json(Event{event::UserAnswer{OpId{5}, "yes", 1}}),
       R"({"UserAnswer":{"op":5,"answer":"yes","est_tokens":1}})"},
      {"permission allowed", write_json(Event{event::PermissionDecision{OpId{6}, decision::Allow{}, 1}}),
       R"({"PermissionDecision":{"op":6,"decision":"Allow","est_tokens":1}})"},
      {"permission denied", write_json(Event{event::PermissionDecision{OpId{6}, decision::Deny{"no \"rm\""}, 3}}),
       R"({"PermissionDecision":{"op":6,"decision":{"Deny":{"reason":"no \"rm\""}},"est_tokens":3}})"},
      {"op cancelled", write_json(Event{event::OpCancelled{OpId{7}}}), R"({"OpCancelled":{"op":7}})"},
      {"tick", write_json(Event{event::Tick{Timestamp{18446744073709551615u}}}),
       R"({"Tick":{"now":18446744073709551615}})"},
  });
}

// For each steering mode and hook phase, the plain text name and the written value must be the
// same string.
TEST(JsonFormsEvent, CompanionTextForms) {
  const std::vector<std::pair<SteerMode, const char*>> modes = {{SteerMode::Queue, "Queue"},
                                                                {SteerMode::Interrupt, "Interrupt"},
                                                                {SteerMode::AppendAndContinue, "AppendAndContinue"}};
  for (const auto& [mode, name] : modes) {
    EXPECT_EQ(to_string(mode), name);
    // write_json returns an ordered value here, so the expected value is built from the name the
    // same way.
    EXPECT_EQ(write_json(mode), OrderedJson(name));
  }
  const std::vector<std::pair<HookPhase, const char*>> phases = {{HookPhase::SessionStart, "SessionStart"},
                                                                 {HookPhase::PreTool, "PreTool"},
                                                                 {HookPhase::PostTool, "PostTool"},
                                                                 {HookPhase::Compaction, "Compaction"},
                                                                 {HookPhase::Stop, "Stop"}};
  for (const auto& [phase, name] : phases) {
    EXPECT_EQ(to_string(phase), name);
    EXPECT_EQ(write_json(phase), OrderedJson(name));
  }
}

// Fieldless reasons print their name. Error prints its message quoted inside parentheses, with
// quotes and the newline escaped; an empty message still prints the pair of quotes.
TEST(JsonFormsDoneReason, TextForm) {
  EXPECT_EQ(to_string(DoneReason{done::EndTurn{}}), "EndTurn");
  EXPECT_EQ(to_string(DoneReason{done::Cancelled{}}), "Cancelled");
  EXPECT_EQ(to_string(DoneReason{done::Error{"model \"big\" failed\n"}}), R"(Error("model \"big\" failed\n"))");
  EXPECT_EQ(to_string(DoneReason{done::Error{""}}), R"(Error(""))");
}

// Each record kind is checked against two queries: its content token estimate, and the operation
// it belongs to, if any.
TEST(JsonFormsRecordQueries, EstimatesAndOperations) {
  struct QueryCase {
    const char* label;
    Record record;
    std::optional<std::uint32_t> est_tokens;
    std::optional<OpId> op;
  };
  const std::vector<QueryCase> cases = {
      {"user message", record::UserMessage{"hi", 11}, 11, std::nullopt},
      {"model output", record::ModelOutput{OpId{4}, ModelOutput{"", std::nullopt, {}, stop::EndTurn{}}, 12}, 12,
       OpId{4}},
      {"tool result", record::ToolResult{OpId{5}, "t", "c", Json(), std::nullopt, 13}, 13, OpId{5}},
      // A summary's content is the summary text, not the span it replaces.
      {"summary",
       record::Summary{OpId{6}, "s", {Seq{0}, Seq{4}}, coverage::Complete{}, ModelSelector::named("small"), 900, 14},
       14, OpId{6}},
      {"skill", record::SkillActivated{"id", "t", std::nullopt, "i", 15}, 15, std::nullopt},
      {"plan", record::Plan{"p", 16}, 16, std::nullopt},
      {"todo list", record::TodoList{{}, 17}, 17, std::nullopt},
      {"hook", record::Hook{HookPhase::PreTool, "h", Json(), 18}, 18, std::nullopt},
      {"op ended", record::OpEnded{OpId{7}, outcome::Ok{}, capability_meta()}, std::nullopt, OpId{7}},
  };
  for (const auto& c : cases) {
    // Labels any failure in this pass with the record kind.
    SCOPED_TRACE(c.label);
    // For the summary this is est_tokens_out (14), not est_tokens_in (900).
    EXPECT_EQ(content_est_tokens(c.record), c.est_tokens);
    EXPECT_EQ(op_id(c.record), c.op);
  }
}

TEST(JsonFormsRecordQueries, SeqRangeIsInclusiveAtBothEnds) {
  struct RangeCase {
    SeqRange range;
    std::uint64_t seq;
    bool contained;
  };
  const std::vector<RangeCase> cases = {
      {{Seq{3}, Seq{3}}, 3, true},  {{Seq{3}, Seq{3}}, 4, false}, {{Seq{3}, Seq{3}}, 2, false},
      {{Seq{3}, Seq{9}}, 3, true},  {{Seq{3}, Seq{9}}, 9, true},  {{Seq{3}, Seq{9}}, 10, false},
      {{Seq{5}, Seq{2}}, 2, false}, {{Seq{5}, Seq{2}}, 3, false}, {{Seq{5}, Seq{2}}, 5, false},
  };
  for (const auto& c : cases) {
    // The trace shows the range in its written form and the seq being probed.
    SCOPED_TRACE(compact(write_json(c.range)) + " seq " + std::to_string(c.seq));
    EXPECT_EQ(c.range.contains(Seq{c.seq}), c.contained);
  }
}

}  // namespace
}  // namespace zorv::core
