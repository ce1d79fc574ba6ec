// Capability and model registries, sinks, estimates and labels.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/operations/estimates.hpp"
#include "host/registries/capability.hpp"
#include "host/registries/model.hpp"

namespace zorv::host {
namespace {

// Test capability whose name, description and two flags are fixed at construction. Its schema has
// an empty JSON object and nullopt as its last two fields.
class NamedCapability final : public Capability {
 public:
  NamedCapability(std::string name, std::string description, bool permission = false, bool background = false)
      : name_(std::move(name)),
        description_(std::move(description)),
        permission_(permission),
        background_(background) {}
  std::string_view name() const override { return name_; }
  core::ToolSchema schema() const override {
    return core::ToolSchema{name_, description_, Json::object(), std::nullopt};
  }
  bool requires_permission() const override { return permission_; }
  bool runs_in_background() const override { return background_; }
  // Returns the arguments unchanged as the result; the sink and stop token are not used.
  InvokeResult invoke(Json args, ChunkSink&, std::stop_token) override { return args; }

 private:
  std::string name_, description_;
  bool permission_, background_;
};

// Sorts a copy so that name lists compare without depending on the registry's order.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

// A second capability registered as "read" replaces the first instead of adding one: one schema
// remains, and it has the second description.
TEST(CapabilityRegistry, SameNameReplacesTheEarlierCapability) {
  CapabilityRegistry registry;
  registry.register_capability(std::make_shared<NamedCapability>("read", "first"));
  registry.register_capability(std::make_shared<NamedCapability>("read", "second"));
  const auto schemas = registry.schemas();
  ASSERT_EQ(schemas.size(), 1u);
  EXPECT_EQ(schemas[0].description, "second");
  EXPECT_EQ(registry.get("read")->schema().description, "second");
  EXPECT_EQ(registry.get("Read"), nullptr) << "lookups are case-sensitive";
  EXPECT_EQ(registry.get("write"), nullptr);
}

// subset(nullopt) keeps every capability and an empty set keeps none. Names that are not
// registered ("zzz", "x") are ignored, so {a, c, zzz} yields two.
TEST(CapabilityRegistry, SubsetKeepsOnlyRegisteredNamesOfTheSet) {
  CapabilityRegistry registry;
  for (const char* name : {"a", "b", "c"}) registry.register_capability(std::make_shared<NamedCapability>(name, "d"));
  struct Case {
    std::optional<std::set<std::string>> allow;
    std::size_t size;
  };
  for (const auto& [allow, size] :
       {Case{std::nullopt, 3}, Case{std::set<std::string>{}, 0}, Case{std::set<std::string>{"a", "c", "zzz"}, 2},
        Case{std::set<std::string>{"x"}, 0}}) {
    EXPECT_EQ(registry.subset(allow).size(), size);
  }
  // Copies share the capability objects.
  EXPECT_EQ(registry.subset(std::nullopt).get("a"), registry.get("a"));
}

// The permission and background lists come from each capability's own flags. "guard" has both
// flags and appears in both lists; "read" has neither and appears in none.
TEST(CapabilityRegistry, ListsAskTheCapabilities) {
  CapabilityRegistry registry;
  EXPECT_TRUE(registry.schemas().empty());
  EXPECT_TRUE(registry.background_names().empty());
  EXPECT_TRUE(registry.permissioned_names().empty());
  registry.register_capability(std::make_shared<NamedCapability>("write", "d", true, false));
  registry.register_capability(std::make_shared<NamedCapability>("watch", "d", false, true));
  registry.register_capability(std::make_shared<NamedCapability>("guard", "d", true, true));
  registry.register_capability(std::make_shared<NamedCapability>("read", "d"));
  // Sorted before comparing, because the test does not fix the lists' order.
  EXPECT_EQ(sorted(registry.permissioned_names()), (std::vector<std::string>{"guard", "write"}));
  EXPECT_EQ(sorted(registry.background_names()), (std::vector<std::string>{"guard", "watch"}));
}

// Adapter whose call only returns fail("unused"); the lookups below compare only its pointer.
class NullAdapter final : public ModelAdapter {
 public:
  ModelCallResult call(core::ModelRequest, ModelSink&, std::stop_token) override { return fail("unused"); }
};

// Lookup by selector is exact and case-sensitive, and registering again under the same selector
// replaces the adapter.
TEST(ModelRegistry, LooksUpByExactSelectorAndReplaces) {
  ModelRegistry registry;
  auto first = std::make_shared<NullAdapter>();
  auto second = std::make_shared<NullAdapter>();
  registry.register_adapter(core::ModelSelector::named("docs"), first);
  EXPECT_EQ(registry.get(core::ModelSelector::named("docs")), first);
  EXPECT_EQ(registry.get(core::ModelSelector::named("Docs")), nullptr);
  registry.register_adapter(core::ModelSelector::named("docs"), second);
  EXPECT_EQ(registry.get(core::ModelSelector::named("docs")), second);
}

// Each sink call becomes one event on the shared channel, tagged with the sink's op id. ModelSink
// calls arrive as ModelDelta events and ChunkSink calls as a CapabilityChunk. Reading with
// try_recv after all the sends returns them in send order.
TEST(Sinks, EachOperationSendsItsDeltaOrChunk) {
  auto [tx, rx] = make_channel<core::Event>();
  ModelSink sink{core::OpId{3}, tx};
  sink.text("a");
  sink.reasoning("b");
  sink.tool_call_start("c1", "docs_read");
  // Argument text arrives in fragments, so a partial JSON string is valid input here.
  sink.tool_call_args("c1", "{\"pa");
  sink.tool_call_end("c1");
  ChunkSink chunks{core::OpId{4}, tx};
  chunks.chunk(Json{{"line", 1}});
  const std::vector<core::Event> expected{
      core::event::ModelDelta{core::OpId{3}, core::delta::Text{"a"}},
      core::event::ModelDelta{core::OpId{3}, core::delta::Reasoning{"b"}},
      core::event::ModelDelta{core::OpId{3}, core::delta::ToolCallStart{"c1", "docs_read"}},
      core::event::ModelDelta{core::OpId{3}, core::delta::ToolCallArgsDelta{"c1", "{\"pa"}},
      core::event::ModelDelta{core::OpId{3}, core::delta::ToolCallEnd{"c1"}},
      core::event::CapabilityChunk{core::OpId{4}, Json{{"line", 1}}},
  };
  for (const auto& event : expected) EXPECT_EQ(rx.try_recv(), event);
}

// The receiver is destroyed in the inner scope before anything is sent. After that, sink calls
// must not throw and a direct send returns false.
TEST(Sinks, SendingWithoutAnEngineIsHarmless) {
  auto channel = make_channel<core::Event>();
  ModelSink sink{core::OpId{1}, std::move(channel.first)};
  { auto gone = std::move(channel.second); }
  EXPECT_NO_THROW(sink.text("nobody listens"));
  EXPECT_NO_THROW(sink.tool_call_end("c"));
  // What is sent after the engine went away is dropped, not kept for nobody.
  EXPECT_FALSE(sink.tx.send(core::event::ModelDelta{core::OpId{1}, core::delta::Text{"dropped"}}));
}

// A reported output count (42) is used as it is. A report of zero output falls back to a count
// from the text, 3 for these twelve bytes, whatever the input count. 2^40 is clamped to
// 4294967295, the largest 32-bit unsigned value. Allow is estimated at 0 and this Deny at 3.
TEST(Estimates, ModelOutputPrefersTheReportedCount) {
  const core::ModelOutput output{"twelve bytes", std::nullopt, {}, core::stop::EndTurn{}};
  EXPECT_EQ(model_output_estimate(output, core::Usage{10, 0, Json()}), 3u);
  EXPECT_EQ(model_output_estimate(output, core::Usage{10, 42, Json()}), 42u);
  EXPECT_EQ(model_output_estimate(output, core::Usage{0, 1ULL << 40, Json()}), 4294967295u);
  EXPECT_EQ(decision_estimate(core::decision::Allow{}), 0u);
  EXPECT_EQ(decision_estimate(core::decision::Deny{"not allowed"}), 3u);
}

// A string name wins over the prompt. Otherwise the label is "agent:" plus the prompt's first
// three words with runs of spaces collapsed, and fewer words are kept whole. A non-string name is
// ignored, and a config with no prompt, or one that is not an object, gives plain "agent".
TEST(Estimates, AgentLabels) {
  struct Case {
    Json config;
    std::string label;
  };
  const std::vector<Case> cases{
      {Json{{"name", "scout"}, {"prompt", "ignored"}}, "agent:scout"},
      {Json{{"prompt", "  find   every install guide and summarise it"}}, "agent:find every install guide"},
      {Json{{"prompt", "two words"}}, "agent:two words"},
      {Json{{"name", 7}, {"prompt", "look"}}, "agent:look"},
      {Json{{"task", "x"}}, "agent"},
      {Json("just text"), "agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_label(c.config), c.label) << c.config.dump();
}

}  // namespace
}  // namespace zorv::host
