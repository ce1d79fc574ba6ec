// The brain state's bookkeeping: in-flight operations, their kinds, buffering and the outbox.
#include <gtest/gtest.h>

#include "core/state.hpp"

namespace zorv::core {
namespace {

// One routing decision naming "medium" is shared by every kind that carries routing, so a selector
// of "small" can only come from the compaction call itself.
const RoutingDecision kRouting = RoutingDecision::make(ModelSelector::named("medium"), {"r"});
// Both compaction kinds wrap this same call, so their rows differ only in the kind, not in the
// data.
const op_kind::CompactionCall kCall{ModelSelector::named("small"), kRouting, SeqRange{Seq{1}, Seq{4}}, 40, ""};

// Each row gives the answers every kind query must return for one operation kind, so a new kind
// needs a new row here.
TEST(OpKinds, QueriesFollowTheKindTable) {
  struct Case {
    const char* name;
    OpKind kind;
    bool blocks, model_call;
    std::optional<std::string> capability, call;
    // One flag drives both the routing() and selector() checks, because in this table exactly the
    // kinds with routing also report a selector.
    bool has_routing;
  };
  // Model and compaction calls do not block the turn, and a capability blocks only when its
  // background flag is false; permission and agent waits report their name and call id just as
  // capabilities do.
  const std::vector<Case> cases{
      {"model", op_kind::Model{ModelSelector::named("medium"), kRouting, ""}, false, true, std::nullopt, std::nullopt,
       true},
      {"compaction", op_kind::Compaction{kCall}, false, true, std::nullopt, std::nullopt, true},
      {"manual compaction", op_kind::ManualCompaction{kCall}, false, true, std::nullopt, std::nullopt, true},
      {"capability", op_kind::Capability{"read", "c1", false}, true, false, "read", "c1", false},
      {"background capability", op_kind::Capability{"watch", "c2", true}, false, false, "watch", "c2", false},
      {"permission", op_kind::AwaitingPermission{"write", Json(), "c3"}, true, false, "write", "c3", false},
      {"user", op_kind::AwaitingUser{}, true, false, std::nullopt, std::nullopt, false},
      {"agent", op_kind::Agent{"explore", "c4"}, true, false, "explore", "c4", false},
  };
  // The row name is streamed into each failure message so a failing expectation points at its
  // kind.
  for (const auto& c : cases) {
    EXPECT_EQ(blocks_turn(c.kind), c.blocks) << c.name;
    EXPECT_EQ(is_model_call(c.kind), c.model_call) << c.name;
    EXPECT_EQ(capability_name(c.kind), c.capability) << c.name;
    EXPECT_EQ(call_id(c.kind), c.call) << c.name;
    EXPECT_EQ(routing(c.kind).has_value(), c.has_routing) << c.name;
    EXPECT_EQ(selector(c.kind).has_value(), c.has_routing) << c.name;
  }
  // The compaction kind's selector is the call's "small", not the "medium" inside kRouting.
  EXPECT_EQ(selector(op_kind::Compaction{kCall}), ModelSelector::named("small"));
}

// mark stores the kind with started_at taken from the state's current time, here 50.
TEST(BrainStateOps, MarkStampsNowAndRemoveReturnsTheEntry) {
  BrainState state;
  state.now_mut() = Timestamp{50};
  state.mark(OpId{3}, op_kind::Capability{"read", "c1", false});
  state.mark(OpId{1}, op_kind::Agent{"explore", "c2"});
  EXPECT_EQ(state.inflight_len(), 2u);
  // Ids come back in ascending order, 1 then 3, although 3 was marked first.
  EXPECT_EQ(state.inflight_op_ids(), (std::vector<OpId>{OpId{1}, OpId{3}}));
  ASSERT_NE(state.get_op(OpId{3}), nullptr);
  EXPECT_EQ(state.get_op(OpId{3})->started_at, Timestamp{50});

  // remove_op hands back the whole entry once; a second removal of the same id yields nullopt.
  const auto removed = state.remove_op(OpId{3});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->kind, (OpKind{op_kind::Capability{"read", "c1", false}}));
  EXPECT_EQ(state.remove_op(OpId{3}), std::nullopt);
  // Op 1 is still in flight, so the state stays busy after op 3 is gone.
  EXPECT_TRUE(state.is_busy());
}

#ifndef NDEBUG
// Builds with invariants on stop at an operation started twice, which would lose its first start.
TEST(BrainStateOpsDeathTest, AnOperationStartedTwiceStopsTheProgram) {
  BrainState state;
  state.mark(OpId{4}, op_kind::Capability{"read", "c1", false});
  // The second mark reuses id 4 with a different kind; the expected text is matched against what
  // the dying process prints.
  EXPECT_DEATH(state.mark(OpId{4}, op_kind::Agent{"explore", "c2"}), "an operation starts once");
}
#endif

// Marks a model call, a manual compaction and a capability, then buffers text into each plus an id
// that was never marked.
TEST(BrainStateOps, TextIsBufferedOnlyForModelCalls) {
  BrainState state;
  state.mark(OpId{0}, op_kind::Model{ModelSelector::named("m"), kRouting, ""});
  state.mark(OpId{1}, op_kind::ManualCompaction{kCall});
  state.mark(OpId{2}, op_kind::Capability{"read", "c", false});
  // Id 9 has no entry, so buffering to it must be ignored rather than fail.
  for (const auto op : {0, 1, 2, 9}) {
    state.buffer_model_text(OpId{static_cast<std::uint64_t>(op)}, "ab");
    state.buffer_model_text(OpId{static_cast<std::uint64_t>(op)}, "c");
  }
  // Two calls append rather than replace: "ab" then "c" leaves "abc".
  EXPECT_EQ(std::get<op_kind::Model>(state.get_op(OpId{0})->kind).text_so_far, "abc");
  EXPECT_EQ(std::get<op_kind::ManualCompaction>(state.get_op(OpId{1})->kind).text_so_far, "abc");
  // The whole kind is compared, showing the capability kept its original value and gained no text.
  EXPECT_EQ(state.get_op(OpId{2})->kind, (OpKind{op_kind::Capability{"read", "c", false}}));
}

// Draining returns commands in push order and empties the outbox, so an immediate second drain is
// empty.
TEST(BrainStateOps, OutboxDrainsInOrderAndEmpties) {
  BrainState state;
  state.push_command(command::Checkpoint{});
  state.push_command(command::Cancel{OpId{4}});
  EXPECT_EQ(state.drain_commands(), (std::vector<Command>{command::Checkpoint{}, command::Cancel{OpId{4}}}));
  EXPECT_TRUE(state.drain_commands().empty());
}

// take_model_override clears the override as it reads it; record_version keeps only the latest
// value per path.
TEST(BrainStateOps, OverrideIsTakenOnceAndVersionsOverwrite) {
  BrainState state;
  state.set_model_override(ModelSelector::named("big"));
  EXPECT_EQ(state.take_model_override(), ModelSelector::named("big"));
  EXPECT_EQ(state.take_model_override(), std::nullopt);
  state.record_version("a.md", "v1");
  state.record_version("a.md", "v2");
  EXPECT_EQ(state.versions().at("a.md"), "v2");
}

// The sequence and operation counters each start at 0 and advance apart; an operation id prints as
// "op:" plus its number.
TEST(BrainStateOps, CountersAreIndependent) {
  BrainState state;
  EXPECT_EQ(state.alloc_seq(), Seq{0});
  EXPECT_EQ(state.alloc_seq(), Seq{1});
  EXPECT_EQ(state.alloc_op(), OpId{0});
  EXPECT_EQ(to_string(state.alloc_op()), "op:1");
}

}  // namespace
}  // namespace zorv::core
