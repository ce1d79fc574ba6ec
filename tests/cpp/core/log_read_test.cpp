// Reading log entries, records and events back: every written form reads back equal to what was
// written and writes the same text again; malformed documents fail with messages that say what
// is wrong and where.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/wire/log_read.hpp"
#include "random_conversation.hpp"

namespace zorv::core {
namespace {

// The largest 64-bit value, used for sequence numbers, times, op ids and token counts so that
// reading must keep all 64 bits. kMaxU32 below is the largest token estimate: one more,
// 4294967296, is rejected further down.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Dynamic values of every kind, so that embedding and reading them back is exercised too.
Json nested() {
  // Keys are out of order, and the values include a fraction, a negative, null, a boolean and
  // non-ASCII escapes. The round trip compares written text, so whatever key order and number form
  // the writer emits for a dynamic value must come back unchanged.
  return Json::parse(R"({"b": [1, -2, 2.5, null, true, "x"], "a": {"deep": {"r": 0.1}}, "u": "\u00e9\u2713"})");
}

// Meta with every optional member present: model, routing with reasons and inputs, and usage with
// an extra object. The 0.85F input is widened from a 32-bit float, so its long decimal form must
// read back to the same value.
OpMeta routed_meta() {
  const auto routing = RoutingDecision::make(ModelSelector::named("big"), {"user asked for architecture", "pressure"})
                           .with_inputs(Json{{"phase", "Initial"}, {"pressure", widen(0.85F)}, {"failures", 2}});
  return OpMeta{Timestamp{1700000000100},
                Timestamp{1700000000900},
                ModelSelector::named("big"),
                routing,
                Usage{812, 40, Json{{"cost_micro_usd", 1234.5}}},
                Json()};
}

// Meta with every optional member absent, times at both ends of the 64-bit range and a nested
// dynamic value in the last slot; it is the counterpart of routed_meta.
OpMeta bare_meta() {
  return OpMeta{Timestamp{0}, Timestamp{kMaxU64}, std::nullopt, std::nullopt, std::nullopt, nested()};
}

// Holds at least one case per Record alternative, which EveryRecordVariantRoundTrips checks by
// counting indices. The cases stress empty strings, quotes and newlines, zero and largest
// estimates, and each outcome kind. They include a Summary range whose start (9) lies after its
// end (3), and it reads back unchanged.
std::vector<Record> record_cases() {
  // Empty text with reasoning, one call carrying a nested value and one whose args are null.
  const ModelOutput with_calls{
      "", "why", {ToolCall{"c1", "read", nested()}, ToolCall{"c2", "write", Json()}}, stop::ToolUse{}};
  const ModelOutput cut_off{"half an answ", std::nullopt, {}, stop::MaxTokens{}};
  // The Other stop reason carries its own text, unlike the data-less stop kinds above it.
  const ModelOutput filtered{"", std::nullopt, {}, stop::Other{"content_filter"}};
  return {
      record::UserMessage{"h\u00e9llo \"quoted\"\nnext line", 0},
      record::UserMessage{"", kMaxU32},
      record::ModelOutput{OpId{kMaxU64}, with_calls, 7},
      record::ModelOutput{OpId{0}, cut_off, 3},
      record::ModelOutput{OpId{1}, filtered, 1},
      record::ToolResult{OpId{4}, "read", "c1", nested(), std::nullopt, 57},
      record::ToolResult{OpId{5}, "write", "c2", Json("ok"), VersionRef{"guide.md", "v3"}, 9},
      record::Summary{OpId{6}, "recap", SeqRange{Seq{3}, Seq{9}}, coverage::Partial{"budget"},
                      ModelSelector::named("small"), 400, 30},
      record::Summary{OpId{7}, "", SeqRange{Seq{9}, Seq{3}}, coverage::Complete{}, ModelSelector::named("small"), 0,
                      kMaxU32},
      record::SkillActivated{"lint", "Linting", std::nullopt, "Run it.", 4},
      record::SkillActivated{"lint", "Linting", "Checks style.", "", 0},
      record::Plan{"1. read\n2. answer", 2},
      record::TodoList{{}, 1},
      record::TodoList{{TodoItem{"read", true}, TodoItem{"answer", false}}, 3},
      record::Hook{HookPhase::SessionStart, "start", Json(), 0},
      record::Hook{HookPhase::Stop, "audit", nested(), 3},
      record::OpEnded{OpId{0}, outcome::Ok{}, routed_meta()},
      record::OpEnded{OpId{1}, outcome::Error{nested()}, bare_meta()},
      record::OpEnded{OpId{2}, outcome::Error{Json("timed out")}, bare_meta()},
      record::OpEnded{OpId{3}, outcome::Cancelled{Json("Hel")}, routed_meta()},
      record::OpEnded{OpId{4}, outcome::Cancelled{Json()}, bare_meta()},
  };
}

// Covers every Event alternative and, through the ModelDelta entries, every delta kind;
// EveryEventVariantRoundTrips counts both. Edges include empty content, absent and present model
// overrides and versions, the largest op id and input count, and ticks at 0 and at the 64-bit
// maximum.
std::vector<Event> event_cases() {
  const ModelOutput output{"ok", "why", {ToolCall{"c1", "docs_list", nested()}}, stop::ToolUse{}};
  return {
      event::UserInput{Json("Where?"), SteerMode::Queue, 2},
      event::UserInput{nested(), SteerMode::Interrupt, 0},
      event::UserInput{Json(""), SteerMode::AppendAndContinue, kMaxU32},
      event::UserAbort{},
      event::CompactContext{},
      event::ModelOverride{std::nullopt},
      event::ModelOverride{ModelSelector::named("big")},
      event::PlanAccepted{"p", 1},
      event::TodoUpdated{{}, 0},
      event::TodoUpdated{{TodoItem{"a", true}, TodoItem{"b", false}}, 1},
      event::HookFired{HookPhase::PreTool, "h", nested(), 1},
      event::HookFired{HookPhase::Compaction, "", Json(), 0},
      event::ModelDelta{OpId{2}, delta::Text{"Hel"}},
      event::ModelDelta{OpId{2}, delta::Reasoning{"hmm"}},
      event::ModelDelta{OpId{2}, delta::ToolCallStart{"c1", "read"}},
      event::ModelDelta{OpId{2}, delta::ToolCallArgsDelta{"c1", "{\"pa"}},
      event::ModelDelta{OpId{2}, delta::ToolCallEnd{"c1"}},
      event::ModelDone{OpId{2}, output, Usage{5, 6, Json()}, 3},
      event::ModelDone{OpId{kMaxU64}, ModelOutput{"", std::nullopt, {}, stop::EndTurn{}}, Usage{kMaxU64, 0, nested()},
                       0},
      event::ModelError{OpId{2}, Json{{"message", "429"}}},
      event::CapabilityChunk{OpId{3}, Json("part")},
      event::CapabilityDone{OpId{3}, nested(), std::nullopt, 4},
      event::CapabilityDone{OpId{3}, Json(1), VersionRef{"f", "v"}, 1},
      event::CapabilityError{OpId{3}, Json("bad"), std::nullopt, 1},
      event::CapabilityError{OpId{3}, Json{{"error", "stale"}}, VersionRef{"f", "v2"}, 2},
      event::AgentDone{OpId{4}, Json("r"), 1},
      event::AgentError{OpId{4}, nested(), 1},
      event::UserAnswer{OpId{5}, Json("yes"), 1},
      event::PermissionDecision{OpId{6}, decision::Allow{}, 1},
      event::PermissionDecision{OpId{6}, decision::Deny{"no \"rm\""}, 3},
      event::OpCancelled{OpId{7}},
      event::Tick{Timestamp{kMaxU64}},
      event::Tick{Timestamp{0}},
  };
}

// Written, turned into text and parsed as a file reader would, read back, and written again.
template <class T, class Read>
void expect_round_trip(const T& value, Read read, const std::string& label) {
  // Every failure below is labelled with the value's own written text, so the failing case can be
  // found among many.
  SCOPED_TRACE(label);
  // Compact text is what a log file holds. Parsing it back gives the reader a fresh dynamic value
  // rather than the writer's ordered tree, as loading from disk would.
  const std::string text = compact(write_json(value));
  auto back = read(Json::parse(text));
  // ASSERT stops the check before the empty result is dereferenced; describe() prints the whole
  // chain of error contexts.
  ASSERT_TRUE(back.has_value()) << back.error().describe();
  EXPECT_EQ(*back, value);
  // Writing the read-back value must give byte-identical text, so the reader may drop nothing the
  // writer emits and the writer's key order and number forms must stay stable.
  EXPECT_EQ(compact(write_json(*back)), text);
}

TEST(LogRead, EveryRecordVariantRoundTrips) {
  // Collects the alternative indices seen. If a Record alternative is added without a case here,
  // the count at the end falls short and the test fails.
  std::set<std::size_t> variants;
  // Gives each entry a distinct sequence number and time; for example, the third record gets seq 2
  // at 1700000000002.
  std::uint64_t seq = 0;
  for (const Record& record : record_cases()) {
    const std::string label = compact(write_json(record));
    expect_round_trip(record, read_record, label);
    // The same record is also read through the entry reader, so each alternative is exercised both
    // alone and nested under "record".
    expect_round_trip(LogEntry{Seq{seq}, Timestamp{1700000000000 + seq}, record}, read_log_entry, "entry " + label);
    variants.insert(record.index());
    ++seq;
  }
  // Seq and time at the 64-bit maximum, paired with the smallest Plan: empty text and a zero
  // estimate.
  expect_round_trip(LogEntry{Seq{kMaxU64}, Timestamp{kMaxU64}, record::Plan{"", 0}}, read_log_entry, "largest numbers");
  EXPECT_EQ(variants.size(), std::variant_size_v<Record>);
}

TEST(LogRead, EveryEventVariantRoundTrips) {
  std::set<std::size_t> variants;
  std::set<std::size_t> deltas;
  for (const Event& event : event_cases()) {
    expect_round_trip(event, read_event, compact(write_json(event)));
    variants.insert(event.index());
    // Delta kinds are alternatives of a nested variant, so they are counted apart from the event
    // kinds.
    if (const auto* e = std::get_if<event::ModelDelta>(&event)) deltas.insert(e->delta.index());
  }
  EXPECT_EQ(variants.size(), std::variant_size_v<Event>);
  EXPECT_EQ(deltas.size(), std::variant_size_v<ModelDelta>);
}

TEST(LogRead, RandomConversationsRoundTripWhole) {
  std::set<std::size_t> event_kinds;
  std::set<std::size_t> record_kinds;
  std::size_t entries = 0;
  // Runs twelve seeded conversations; the seed goes into the trace so a failure names the
  // conversation that broke.
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const testing::Conversation conversation = testing::run_random_conversation(seed, 500);

    // Whole-conversation documents are built with OrderedJson, keeping the writer's key order.
    // They are then read with the list readers rather than one value at a time.
    OrderedJson events = OrderedJson::array();
    for (const Event& event : conversation.events) events.push_back(write_json(event));
    OrderedJson log = OrderedJson::array();
    for (const LogEntry& entry : conversation.log) log.push_back(write_json(entry));

    auto events_back = read_events(Json::parse(compact(events)));
    ASSERT_TRUE(events_back.has_value()) << events_back.error().describe();
    // Vector equality also checks order, so the readers must return elements in document order.
    ASSERT_EQ(*events_back, conversation.events);
    auto log_back = read_log(Json::parse(compact(log)));
    ASSERT_TRUE(log_back.has_value()) << log_back.error().describe();
    ASSERT_EQ(*log_back, conversation.log);

    for (const Event& event : conversation.events) event_kinds.insert(event.index());
    for (const LogEntry& entry : conversation.log) record_kinds.insert(entry.record.index());
    entries += conversation.log.size();
  }
  // The conversations must reach every kind, or the round trip proves little.
  EXPECT_EQ(event_kinds.size(), std::variant_size_v<Event>);
  EXPECT_EQ(record_kinds.size(), std::variant_size_v<Record>);
  // More than 1500 entries over twelve seeds means above 125 per conversation on average, so the
  // round trip covers long logs and not just a few lines.
  EXPECT_GT(entries, 1500u);
}

TEST(LogRead, AcceptsArrayFormsAbsentOptionalsAndUnknownMembers) {
  // matches yields an error when the read fails and false when it succeeds with a different value,
  // so the two kinds of failure are reported differently.
  struct AcceptCase {
    const char* label;
    const char* text;
    std::function<Result<bool>(const Json&)> matches;
  };
  // Captures the expected entry by value so the closure outlives this call inside the case table.
  // A read error is passed on unchanged for describe() to print.
  auto entry_is = [](LogEntry expected) {
    return [expected](const Json& doc) -> Result<bool> {
      auto entry = read_log_entry(doc);
      if (!entry) return std::unexpected(entry.error());
      return *entry == expected;
    };
  };
  auto event_is = [](Event expected) {
    return [expected](const Json& doc) -> Result<bool> {
      auto event = read_event(doc);
      if (!event) return std::unexpected(event.error());
      return *event == expected;
    };
  };
  // The first case shows the array form: members in declaration order (seq, at, record), and the
  // Plan inside likewise (text, then estimate). The rest show that absent optionals may be left
  // out or written as null, and that unknown members are skipped.
  const std::vector<AcceptCase> cases = {
      {"structures as arrays in field order", R"([3, 10, {"Plan": ["p", 2]}])",
       entry_is(LogEntry{Seq{3}, Timestamp{10}, record::Plan{"p", 2}})},
      {"tool result without the version key",
       R"({"seq": 0, "at": 1, "record": {"ToolResult": {"op": 1, "name": "n", "call_id": "c", "result": [], "est_tokens": 2}}})",
       entry_is(LogEntry{Seq{0}, Timestamp{1}, record::ToolResult{OpId{1}, "n", "c", Json::array(), std::nullopt, 2}})},
      {"meta without routing, model and usage",
       R"({"seq": 1, "at": 2, "record": {"OpEnded": {"op": 1, "outcome": "Ok", "meta": {"started_at": 1, "ended_at": 2, "extra": null}}}})",
       entry_is(
           LogEntry{Seq{1}, Timestamp{2},
                    record::OpEnded{OpId{1}, outcome::Ok{}, OpMeta{Timestamp{1}, Timestamp{2}, {}, {}, {}, Json()}}})},
      {"unknown members are ignored", R"({"Tick": {"now": 5, "later": true}})", event_is(event::Tick{Timestamp{5}})},
      {"capability done with version null",
       R"({"CapabilityDone": {"op": 1, "result": 0, "version": null, "est_tokens": 1}})",
       event_is(event::CapabilityDone{OpId{1}, Json(0), std::nullopt, 1})},
      // Each form of an absent version is read wherever a version may stand: a tool result leaves
      // the key out and a capability event writes null, and either may meet the other's form.
      {"tool result with version null",
       R"({"seq": 0, "at": 1, "record": {"ToolResult": {"op": 1, "name": "n", "call_id": "c", "result": [], "version": null, "est_tokens": 2}}})",
       entry_is(LogEntry{Seq{0}, Timestamp{1}, record::ToolResult{OpId{1}, "n", "c", Json::array(), std::nullopt, 2}})},
      {"capability done without the version key", R"({"CapabilityDone": {"op": 1, "result": 0, "est_tokens": 1}})",
       event_is(event::CapabilityDone{OpId{1}, Json(0), std::nullopt, 1})},
      {"capability error without the conflict key", R"({"CapabilityError": {"op": 1, "error": "e", "est_tokens": 1}})",
       event_is(event::CapabilityError{OpId{1}, Json("e"), std::nullopt, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto matched = c.matches(Json::parse(c.text));
    // A read error fails here with its description; a value mismatch only fails the check below.
    ASSERT_TRUE(matched.has_value()) << matched.error().describe();
    EXPECT_TRUE(*matched);
  }
}

TEST(LogRead, MalformedDocumentsAreRejectedWithTheirPlace) {
  // Each case names a reader, the document, and the exact describe() text it must produce.
  struct RejectCase {
    const char* label;
    std::function<Result<bool>(const Json&)> read;
    const char* text;
    const char* message;
  };
  // The read value is discarded; only whether and why the read failed is checked.
  auto entry = [](const Json& doc) -> Result<bool> {
    auto value = read_log_entry(doc);
    if (!value) return std::unexpected(value.error());
    return true;
  };
  auto event = [](const Json& doc) -> Result<bool> {
    auto value = read_event(doc);
    if (!value) return std::unexpected(value.error());
    return true;
  };
  // Messages nest outermost first: each level adds its type name and the member or variant it was
  // reading, so the text leads from the document root to the bad value. In the negative seq case
  // "record" would fail too, but only seq is reported. 4294967296 is one past kMaxU32. Variants
  // carrying data must be objects; data-less ones must be bare names.
  const std::vector<RejectCase> cases = {
      {"entry not an object", entry, "5", "LogEntry: expected an object"},
      {"entry without record", entry, R"({"seq": 0, "at": 1})", R"(LogEntry: missing member "record")"},
      {"negative seq", entry, R"({"seq": -1, "at": 1, "record": "x"})",
       R"(LogEntry: invalid member "seq": expected an unsigned integer)"},
      {"unknown record", entry, R"({"seq": 0, "at": 1, "record": {"Foo": {}}})",
       R"(LogEntry: invalid member "record": Record: unknown variant "Foo")"},
      {"record with two members", entry, R"({"seq": 0, "at": 1, "record": {"Plan": {}, "Hook": {}}})",
       R"(LogEntry: invalid member "record": Record: expected a variant name or an object with one member)"},
      {"record as a bare name", entry, R"({"seq": 0, "at": 1, "record": "Plan"})",
       R"(LogEntry: invalid member "record": Record: variant "Plan" carries data and must be an object)"},
      {"estimate beyond 32 bits", entry,
       R"({"seq": 0, "at": 1, "record": {"UserMessage": {"text": "hi", "est_tokens": 4294967296}}})",
       R"(LogEntry: invalid member "record": Record: invalid variant "UserMessage": UserMessage: invalid member "est_tokens": )"
       R"(expected an unsigned integer no larger than 4294967295)"},
      {"tool result without call id", entry,
       R"({"seq": 0, "at": 1, "record": {"ToolResult": {"op": 1, "name": "n", "result": 1, "est_tokens": 1}}})",
       R"(LogEntry: invalid member "record": Record: invalid variant "ToolResult": ToolResult: missing member "call_id")"},
      {"unknown outcome", entry,
       R"({"seq": 0, "at": 1, "record": {"OpEnded": {"op": 1, "outcome": "Fine", "meta": {}}}})",
       R"(LogEntry: invalid member "record": Record: invalid variant "OpEnded": OpEnded: invalid member "outcome": )"
       R"(OpOutcome: unknown variant "Fine")"},
      {"unknown selector in meta", entry,
       R"({"seq": 0, "at": 1, "record": {"OpEnded": {"op": 1, "outcome": "Ok", "meta": )"
       R"({"started_at": 1, "ended_at": 2, "model": {"Tier": "x"}, "extra": null}}}})",
       R"(LogEntry: invalid member "record": Record: invalid variant "OpEnded": OpEnded: invalid member "meta": )"
       R"(OpMeta: invalid member "model": ModelSelector: unknown variant "Tier", expected "Named")"},
      {"partial coverage without reason", entry,
       R"({"seq": 0, "at": 1, "record": {"Summary": {"op": 1, "text": "", "summary_of": {"start": 0, "end": 1}, )"
       R"("coverage": {"Partial": {}}, "tier": {"Named": "small"}, "est_tokens_in": 1, "est_tokens_out": 1}}})",
       R"(LogEntry: invalid member "record": Record: invalid variant "Summary": Summary: invalid member "coverage": )"
       R"(SummaryCoverage: invalid variant "Partial": Partial: missing member "reason")"},
      {"event null", event, "null", "Event: expected a variant name or an object with one member"},
      {"data on a variant without any", event, R"({"UserAbort": {}})",
       R"(Event: variant "UserAbort" carries no data and must be its bare name)"},
      {"tick as a bare name", event, R"("Tick")", R"(Event: variant "Tick" carries data and must be an object)"},
      {"unknown event", event, R"({"Tock": {"now": 1}})", R"(Event: unknown variant "Tock")"},
      {"tick with text time", event, R"({"Tick": {"now": "soon"}})",
       R"(Event: invalid variant "Tick": Tick: invalid member "now": expected an unsigned integer)"},
      {"unknown delta", event, R"({"ModelDelta": {"op": 1, "delta": {"Image": "x"}}})",
       R"(Event: invalid variant "ModelDelta": ModelDelta: invalid member "delta": ModelDelta: unknown variant "Image")"},
      {"unknown decision", event, R"({"PermissionDecision": {"op": 1, "decision": "Maybe", "est_tokens": 1}})",
       R"(Event: invalid variant "PermissionDecision": PermissionDecision: invalid member "decision": Decision: unknown variant "Maybe")"},
      {"unknown steer mode", event, R"({"UserInput": {"content": "x", "mode": "Later", "est_tokens": 1}})",
       R"(Event: invalid variant "UserInput": UserInput: invalid member "mode": SteerMode: unknown variant "Later")"},
      {"hook phase as a number", event, R"({"HookFired": {"phase": 3, "name": "h", "result": null, "est_tokens": 1}})",
       R"(Event: invalid variant "HookFired": HookFired: invalid member "phase": HookPhase: expected a variant name)"},
      {"model done without usage", event,
       R"({"ModelDone": {"op": 1, "output": {"text": "", "reasoning": null, "tool_calls": [], "stop": "EndTurn"}, "est_tokens": 1}})",
       R"(Event: invalid variant "ModelDone": ModelDone: missing member "usage")"},
      {"other stop reason without text", event,
       R"({"ModelDone": {"op": 1, "output": {"text": "", "reasoning": null, "tool_calls": [], "stop": {"Other": 5}}, )"
       R"("usage": {"input_tokens": 1, "output_tokens": 1, "extra": null}, "est_tokens": 1}})",
       R"(Event: invalid variant "ModelDone": ModelDone: invalid member "output": ModelOutput: invalid member "stop": )"
       R"(StopReason: invalid variant "Other": expected a string)"},
      {"tool call without args", event,
       R"({"ModelDone": {"op": 1, "output": {"text": "", "reasoning": null, "tool_calls": [)"
       R"({"id": "a", "name": "n", "args": {}}, {"id": "b", "name": "n"}], "stop": "ToolUse"}, )"
       R"("usage": {"input_tokens": 1, "output_tokens": 1, "extra": null}, "est_tokens": 1}})",
       R"(Event: invalid variant "ModelDone": ModelDone: invalid member "output": ModelOutput: invalid member "tool_calls": )"
       R"(element 1: ToolCall: missing member "args")"},
      {"version as text", event, R"({"CapabilityDone": {"op": 1, "result": 1, "version": "v1", "est_tokens": 1}})",
       R"(Event: invalid variant "CapabilityDone": CapabilityDone: invalid member "version": VersionRef: expected an object)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = c.read(Json::parse(c.text));
    ASSERT_FALSE(result.has_value());
    // The whole chain is compared, so a change to any level's wording, or to which member is
    // checked first, shows up here.
    EXPECT_EQ(result.error().describe(), c.message);
  }
}

TEST(LogRead, ListsNameTheFailingPosition) {
  // The third element (index 2) fails, so positions are zero-based, and the two valid entries
  // before it are not reported.
  const Json log = Json::parse(R"([{"seq": 0, "at": 1, "record": {"Plan": {"text": "a", "est_tokens": 1}}},
                                   {"seq": 1, "at": 1, "record": {"Plan": {"text": "b", "est_tokens": 1}}},
                                   {"seq": 2, "at": 1, "record": {"Foo": {}}}])");
  auto entries = read_log(log);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().describe(),
            R"(log entry 2: LogEntry: invalid member "record": Record: unknown variant "Foo")");
  // message() holds only the outermost context, the position, while describe() joins the whole
  // chain with colons.
  EXPECT_EQ(entries.error().message(), "log entry 2");

  // The first two are data-less variants written as bare names and read fine; only the Tick
  // without "now" fails, at index 2.
  auto events = read_events(Json::parse(R"(["UserAbort", "CompactContext", {"Tick": {}}])"));
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().describe(), R"(event 2: Event: invalid variant "Tick": Tick: missing member "now")");

  EXPECT_EQ(read_events(Json::object()).error().describe(), "Events: expected an array");
  // Json("[]") is a string that only looks like an array, so it is rejected as not an array; the
  // type named is Log, not LogEntry.
  EXPECT_EQ(read_log(Json("[]")).error().describe(), "Log: expected an array");
  // An empty array is a valid, empty log, not an error.
  ASSERT_TRUE(read_log(Json::array()).has_value());
  EXPECT_TRUE(read_log(Json::array())->empty());
}

}  // namespace
}  // namespace zorv::core
