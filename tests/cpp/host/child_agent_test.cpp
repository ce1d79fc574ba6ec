// Child agents: agent kinds, configuration, the child's command handling, its report to the
// parent, streamed text, and aborts — alone and under an engine's agent tool.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "base/tokens.hpp"
#include "engine_fixture.hpp"
#include "host/engine_builder.hpp"
#include "host/operations/child_agent.hpp"

namespace zorv::host {
namespace {

using namespace zorv::core;
using namespace std::chrono_literals;
using testing::DenyAll;
using testing::EchoCapability;
using testing::StallingAdapter;

// Operation id given to the child. Every event it sends up to its parent carries this id.
constexpr OpId kAgentOp{7};

using Step = testing::ScriptedCall;
using testing::ScriptedAdapter;

// A finished answer with optional reasoning and no tool calls.
ModelOutput answer(std::string text, std::optional<std::string> reasoning = std::nullopt) {
  return ModelOutput{std::move(text), std::move(reasoning), {}, stop::EndTurn{}};
}
// A tool-use stop with empty text, so the brain runs the tools and calls the model again.
ModelOutput calls(std::vector<ToolCall> tool_calls) {
  return ModelOutput{"", std::nullopt, std::move(tool_calls), stop::ToolUse{}};
}

// The counter is shared by every copy of the lambda. Each call returns the current value (5000,
// 5001, ...) and then increments it, so timestamps keep rising across threads.
Clock counting_clock() {
  auto ticks = std::make_shared<std::atomic<std::uint64_t>>(5000);
  return [ticks] { return ticks->fetch_add(1); };
}

// Takes only the events already queued and stops at the first empty try_recv, without blocking.
std::vector<Event> drain(Receiver<Event>& rx) {
  std::vector<Event> events;
  while (auto event = rx.try_recv()) events.push_back(std::move(*event));
  return events;
}

// Waits up to a minute for `ready`; a child that never gets there fails the test instead of
// hanging it.
template <class Predicate>
bool eventually(Predicate ready) {
  // Polls every millisecond, at most 60000 times, and checks one last time after the loop ends.
  for (int waited = 0; waited < 60000; ++waited) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return ready();
}

// A set, so the order in which the request lists its tools does not matter.
std::set<std::string> tool_names(const ModelRequest& request) {
  std::set<std::string> names;
  for (const auto& tool : request.tools) names.insert(tool.name);
  return names;
}

// Joins the text parts of blocks with the given role, each followed by a newline, and skips parts
// that are not text. So "p\n" means exactly one text part, "p".
std::string all_text(const ModelRequest& request, Role role) {
  std::string text;
  for (const auto& block : request.blocks) {
    if (block.role != role) continue;
    for (const auto& part : block.content) {
      if (const auto* t = std::get_if<content::Text>(&part)) text += t->text + "\n";
    }
  }
  return text;
}

// The shape of an AgentDone result: the child's final text and its summed token counts.
Json report(std::string text, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return Json{{"text", std::move(text)}, {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
}

// Runs a child to its end on the test's thread and collects what it sent to its parent.
struct ChildRun {
  // Registries the child takes its models and capabilities from. Tests fill them before calling
  // run.
  ModelRegistry models;
  CapabilityRegistry caps;
  std::shared_ptr<Policy> policy = std::make_shared<AllowAll>();
  // The model used when the config names neither a model nor an agent kind that has a default
  // model.
  ModelSelector default_model = ModelSelector::named("parent");

  // run_agent returns a task. Calling it with a default stop_token, which can never be stopped,
  // runs the whole child on this thread before its events are drained.
  std::vector<Event> run(Json config, Log seed = {}) {
    auto [tx, rx] = make_channel<Event>();
    run_agent(kAgentOp, std::move(config), std::move(seed), models, caps, policy, default_model, counting_clock(),
              tx)(std::stop_token{});
    return drain(rx);
  }
};

// Kinds match exactly: a different case, a trailing space, an empty string or an unknown kind such
// as "task" gives no default model and no default tools.
TEST(AgentKinds, DefaultModelAndToolsFollowTheKindExactly) {
  struct Case {
    std::string kind;
    std::optional<std::string> model;
    std::optional<std::set<std::string>> tools;
  };
  const std::vector<Case> cases{
      {"explorer", "small",
       std::set<std::string>{"repo_files", "repo_search", "repo_read", "git_status", "git_log", "package_metadata"}},
      {"implementer", "big",
       std::set<std::string>{"repo_read", "repo_search", "fs_read", "fs_write", "patch_apply", "cargo_verify",
                             "git_diff", "git_status"}},
      {"reviewer", "big", std::set<std::string>{"repo_read", "repo_search", "git_diff", "git_status", "cargo_verify"}},
      {"test_fixer", "big",
       std::set<std::string>{"repo_read", "repo_search", "fs_read", "fs_write", "patch_apply", "cargo_verify",
                             "git_diff"}},
      {"task", std::nullopt, std::nullopt},
      {"Explorer", std::nullopt, std::nullopt},
      {"explorer ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(default_model_for_agent(c.kind), c.model);
    EXPECT_EQ(default_tools_for_agent(c.kind), c.tools);
  }
}

// Only OpEnded entries that carry a Usage are summed. For "two calls": input 100+20=120 and output
// 7+3=10. The 64-bit sums hold 2^40+2^40=2^41.
TEST(AggregateUsage, SumsOnlyEndedOperationsThatCarryUsage) {
  const auto ended = [](std::uint64_t op, std::optional<Usage> usage) {
    return LogEntry{
        Seq{op}, Timestamp{1},
        record::OpEnded{OpId{op}, outcome::Ok{}, OpMeta{{}, {}, std::nullopt, std::nullopt, usage, Json()}}};
  };
  const LogEntry message{Seq{9}, Timestamp{1}, record::UserMessage{"hi", 1}};
  struct Case {
    std::string name;
    Log log;
    std::pair<std::uint64_t, std::uint64_t> sums;
  };
  const std::vector<Case> cases{
      {"empty", {}, {0, 0}},
      {"no usage anywhere", {message, ended(1, std::nullopt)}, {0, 0}},
      {"two calls",
       {ended(1, Usage{100, 7, Json()}), message, ended(2, Usage{20, 3, Json()}), ended(3, std::nullopt)},
       {120, 10}},
      {"beyond 32 bits",
       {ended(1, Usage{1ULL << 40, 1, Json()}), ended(2, Usage{1ULL << 40, 0, Json()})},
       {1ULL << 41, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aggregate_usage(c.log), c.sums);
  }
}

// Cases show what the code does with each config. A kind's default tools are kept only where the
// parent registers them: the explorer keeps repo_read and repo_search from mixed, and nothing from
// docs. An empty tools array gives no tools. A tools string, a non-string model and a non-string
// agent are each ignored. Non-string and unknown tool names are dropped. Explicit tools replace
// the kind's defaults.
TEST(ChildAgent, ConfigurationChoosesModelAndTools) {
  const std::set<std::string> docs{"docs_read", "docs_search"};
  const std::set<std::string> mixed{"docs_read", "docs_search", "repo_read", "repo_search"};
  struct Case {
    Json config;
    std::set<std::string> parent_tools;
    std::string model;
    std::set<std::string> child_tools;
  };
  const std::vector<Case> cases{
      {{{"prompt", "p"}, {"agent", "explorer"}}, mixed, "small", {"repo_read", "repo_search"}},
      {{{"prompt", "p"}, {"agent", "explorer"}}, docs, "small", {}},
      {{{"prompt", "p"}, {"tools", Json::array()}}, mixed, "parent", {}},
      {{{"prompt", "p"}, {"tools", "docs_read"}}, mixed, "parent", mixed},
      {{{"prompt", "p"}, {"agent", "explorer"}, {"model", "big"}}, mixed, "big", {"repo_read", "repo_search"}},
      {{{"prompt", "p"}, {"agent", "explorer"}, {"model", 7}}, mixed, "small", {"repo_read", "repo_search"}},
      {{{"prompt", "p"}, {"tools", {"docs_read", 3, "missing"}}}, mixed, "parent", {"docs_read"}},
      {{{"prompt", "p"}, {"agent", "reviewer"}, {"tools", {"docs_search"}}}, mixed, "big", {"docs_search"}},
      {{{"prompt", "p"}, {"agent", 42}}, mixed, "parent", mixed},
      {{{"prompt", "p"}}, docs, "parent", docs},
  };
  // Each case builds a fresh child with three adapters scripted for one answer, so only the chosen
  // model's adapter should see a request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    ChildRun child;
    std::map<std::string, std::shared_ptr<ScriptedAdapter>> adapters;
    for (const std::string name : {"small", "big", "parent"}) {
      adapters[name] = std::make_shared<ScriptedAdapter>(std::vector<Step>{{answer("ok"), Usage{}}});
      child.models.register_adapter(ModelSelector::named(name), adapters[name]);
    }
    for (const auto& name : c.parent_tools) child.caps.register_capability(std::make_shared<EchoCapability>(name));

    const auto events = child.run(c.config);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<event::AgentDone>(events.back()));
    for (const auto& [name, adapter] : adapters) {
      const auto requests = adapter->requests();
      // Exactly one request goes to the expected model and none to the other two.
      ASSERT_EQ(requests.size(), name == c.model ? 1u : 0u) << name;
      if (name != c.model) continue;
      EXPECT_EQ(tool_names(requests[0]), c.child_tools);
      EXPECT_EQ(all_text(requests[0], Role::User), "p\n");
      // Without a "system" member the child sends no system text, even though the prompt arrives
      // as user text.
      EXPECT_EQ(all_text(requests[0], Role::System), "");
    }
  }
}

// A "system" string goes into the first block, with the system role, ahead of the user prompt.
TEST(ChildAgent, SystemMemberBecomesTheChildsSystemPrompt) {
  ChildRun child;
  auto adapter = std::make_shared<ScriptedAdapter>(std::vector<Step>{{answer("ok"), Usage{}}});
  child.models.register_adapter(ModelSelector::named("parent"), adapter);
  child.run(Json{{"prompt", "look around"}, {"system", "Be terse."}});
  const auto requests = adapter->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_FALSE(requests[0].blocks.empty());
  EXPECT_EQ(requests[0].blocks[0].role, Role::System);
  EXPECT_EQ(all_text(requests[0], Role::System), "Be terse.\n");
  EXPECT_EQ(all_text(requests[0], Role::User), "look around\n");
}

// A config that is not an object, has no prompt, has a non-string prompt, or is null yields one
// AgentError and no model call. Its token estimate is computed from the error JSON itself.
TEST(ChildAgent, ConfigurationWithoutAStringPromptFailsAtOnce) {
  const Json error{{"error", "agent_config"}, {"message", "sub-agent config needs a string `prompt`"}};
  for (const Json& config :
       {Json::object(), Json("look for the guide"), Json{{"prompt", 5}}, Json{{"agent", "explorer"}}, Json()}) {
    SCOPED_TRACE(config.dump());
    ChildRun child;
    auto adapter = std::make_shared<ScriptedAdapter>(std::vector<Step>{{answer("ok"), Usage{}}});
    child.models.register_adapter(ModelSelector::named("parent"), adapter);
    const auto events = child.run(config);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Event{event::AgentError{kAgentOp, error, estimate_value_tokens(error)}}));
    EXPECT_TRUE(adapter->requests().empty());
  }
}

TEST(ChildAgent, ChildWithoutOutputReportsEmptyTextAndNoUsage) {
  // The seed is the parent's history: its answer and usage are not the child's.
  const Log history{
      LogEntry{Seq{0}, Timestamp{1}, record::UserMessage{"question", 2}},
      LogEntry{Seq{1}, Timestamp{2}, record::ModelOutput{OpId{0}, answer("the parent's answer"), 5}},
      LogEntry{Seq{2}, Timestamp{3},
               record::OpEnded{OpId{0}, outcome::Ok{},
                               OpMeta{{}, {}, std::nullopt, std::nullopt, Usage{300, 40, Json()}, Json()}}},
  };
  // The child is run twice, with an empty seed and with the parent's history, and each run must
  // report the same thing.
  for (const Log& seed : {Log{}, history}) {
    SCOPED_TRACE(seed.size());
    ChildRun child;  // "missing" has no adapter, so the child's only call fails
    const auto events = child.run(Json{{"prompt", "p"}, {"model", "missing"}}, seed);
    ASSERT_EQ(events.size(), 1u);
    const auto* done = std::get_if<event::AgentDone>(&events[0]);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->op, kAgentOp);
    // The only call fails, so the report has empty text and zero usage. The seed's answer and
    // 300/40 usage are not counted as the child's.
    EXPECT_EQ(done->result, report("", 0, 0));
    EXPECT_EQ(done->est_tokens, estimate_value_tokens(report("", 0, 0)));
  }
}

// The child makes two calls, and its usage sums them: input 100+120=220 and output 7+9=16.
TEST(ChildAgent, StreamsOnlyModelTextToTheParentAndSumsItsUsage) {
  ChildRun child;
  auto adapter = std::make_shared<ScriptedAdapter>(std::vector<Step>{
      {calls({ToolCall{"k1", "docs_read", Json{{"path", "a.md"}}}}), Usage{100, 7, Json()}},
      {answer("Found it in a.md.", "let me think"), Usage{120, 9, Json()}},
  });
  child.models.register_adapter(ModelSelector::named("parent"), adapter);
  child.caps.register_capability(std::make_shared<EchoCapability>("docs_read"));

  const auto events = child.run(Json{{"prompt", "where is it?"}});
  ASSERT_FALSE(events.empty());
  const Json expected = report("Found it in a.md.", 220, 16);
  EXPECT_EQ(events.back(), (Event{event::AgentDone{kAgentOp, expected, estimate_value_tokens(expected)}}));
  // Reasoning and the tool-call notice stay inside the child; text arrives piece by piece.
  const std::vector<Event> chunks(events.begin(), events.end() - 1);
  EXPECT_EQ(chunks, (std::vector<Event>{event::CapabilityChunk{kAgentOp, Json{{"agent_text", "Found it"}}},
                                        event::CapabilityChunk{kAgentOp, Json{{"agent_text", " in a.md."}}}}));
  // The tool ran inside the child and its result reached the child's second call.
  const auto requests = adapter->requests();
  // The second request holds a block with the tool role, which carries the result of docs_read.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].blocks.end(),
            std::ranges::find_if(requests[1].blocks, [](const ContextBlock& b) { return b.role == Role::Tool; }));
}

// Runs single commands through a child's handler and collects what reaches either channel.
struct Handler {
  // child carries events back to the child's own loop, and parent carries what is sent up to the
  // parent. The context holds the sending end of each.
  std::pair<Sender<Event>, Receiver<Event>> child = make_channel<Event>();
  std::pair<Sender<Event>, Receiver<Event>> parent = make_channel<Event>();
  ChildCtx ctx;
  TaskSet tasks;
  ChildHandles handles;

  // The registries start empty, so any capability or model call fails unless a test registers one.
  // The op id is kAgentOp, so chunks sent up carry it.
  explicit Handler(std::shared_ptr<Policy> policy = std::make_shared<AllowAll>())
      : ctx{ModelRegistry{},  CapabilityRegistry{}, std::move(policy), ModelSelector::named("parent"),
            counting_clock(), child.first,          parent.first,      kAgentOp} {}
};

// A question, an unknown capability, a missing adapter or a cancel with nothing running is
// answered at once on the child channel. Only model text goes up, wrapped as agent_text.
// Reasoning, tool notices, grandchild chunks, notices, checkpoints and done produce nothing.
TEST(PerformChild, AnswersAtOnceOrSendsTextUpOrDoesNothing) {
  const Json unsupported{{"error", "ask_user_unsupported_in_sub_agent"}};
  const Json unknown{{"error", "unknown capability: nope"}};
  struct Case {
    std::string name;
    Command command;
    std::vector<Event> to_child;
    std::vector<Event> to_parent;
  };
  const std::vector<Case> cases{
      {"question",
       command::AskUser{OpId{3}, UserPrompt{"Which file?", Json()}},
       {event::UserAnswer{OpId{3}, unsupported, estimate_value_tokens(unsupported)}},
       {}},
      {"unknown capability",
       command::StartCapability{OpId{4}, "nope", Json::object()},
       {event::CapabilityError{OpId{4}, unknown, std::nullopt, estimate_value_tokens(unknown)}},
       {}},
      {"no adapter",
       command::StartModelCall{OpId{5}, ModelSelector::named("missing"), ModelRequest{}},
       {event::ModelError{OpId{5}, Json{{"message", R"(no adapter for model Named("missing"))"}}}},
       {}},
      {"cancel without task", command::Cancel{OpId{6}}, {event::OpCancelled{OpId{6}}}, {}},
      {"text",
       command::Emit{output::ModelText{OpId{1}, "hi"}},
       {},
       {event::CapabilityChunk{kAgentOp, Json{{"agent_text", "hi"}}}}},
      {"reasoning", command::Emit{output::ModelReasoning{OpId{1}, "hmm"}}, {}, {}},
      {"tool notice", command::Emit{output::ToolCallStarted{OpId{1}, "k1", "docs_read"}}, {}, {}},
      {"tool chunk", command::Emit{output::ToolChunk{OpId{2}, Json{{"agent_text", "grandchild"}}}}, {}, {}},
      {"notice", command::Emit{output::Notice{"compacted"}}, {}, {}},
      {"checkpoint", command::Checkpoint{}, {}, {}},
      {"done", command::Done{done::EndTurn{}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h;
    perform_child(h.ctx, c.command, h.tasks, h.handles);
    EXPECT_EQ(drain(h.child.second), c.to_child);
    EXPECT_EQ(drain(h.parent.second), c.to_parent);
    // None of these commands starts a task, so no handle is kept.
    EXPECT_TRUE(h.handles.empty());
  }
}

// The denial comes back to the child with its reason and that reason's token estimate. The parent
// channel stays empty, so nothing is shown for the permission.
TEST(PerformChild, PermissionIsDecidedByTheParentsPolicyWithoutDisplay) {
  Handler h(std::make_shared<DenyAll>());
  perform_child(h.ctx, command::RequestPermission{OpId{2}, PermissionRequest{"fs_write", Json::object()}}, h.tasks,
                h.handles);
  const std::optional<Event> decision = h.child.second.recv();
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(
      *decision,
      (Event{event::PermissionDecision{OpId{2}, decision::Deny{"no fs_write"}, estimate_text_tokens("no fs_write")}}));
  EXPECT_TRUE(h.handles.empty());
  EXPECT_TRUE(drain(h.parent.second).empty());
}

// The stalling adapter streams "partial" and then waits, as the expected events at the end show.
TEST(PerformChild, CancelAbortsTheRunningCallAndAcknowledgesIt) {
  Handler h;
  auto adapter = std::make_shared<StallingAdapter>();
  h.ctx.models.register_adapter(ModelSelector::named("slow"), adapter);
  perform_child(h.ctx, command::StartModelCall{OpId{1}, ModelSelector::named("slow"), ModelRequest{}}, h.tasks,
                h.handles);
  // A started model call is tracked by its op id until it ends or is cancelled.
  ASSERT_TRUE(h.handles.contains(OpId{1}));
  adapter->started.wait();
  // The handle is removed as soon as cancel is handled, before the call has actually stopped.
  perform_child(h.ctx, command::Cancel{OpId{1}}, h.tasks, h.handles);
  EXPECT_FALSE(h.handles.contains(OpId{1}));
  ASSERT_TRUE(eventually([&] { return adapter->saw_stop.load(); }));
  // shutdown waits for the tasks, so every event the aborted call could send is queued before the
  // drain.
  h.tasks.shutdown();
  // The streamed piece and the acknowledgement; the aborted call itself reports nothing.
  EXPECT_EQ(drain(h.child.second),
            (std::vector<Event>{event::ModelDelta{OpId{1}, delta::Text{"partial"}}, event::OpCancelled{OpId{1}}}));
}

TEST(ChildAgent, AbortWhileWaitingEndsTheChildAndItsCallsWithoutAReport) {
  auto adapter = std::make_shared<StallingAdapter>();
  ModelRegistry models;
  models.register_adapter(ModelSelector::named("parent"), adapter);
  auto [tx, rx] = make_channel<Event>();
  TaskSet parent_tasks;
  // Spawned on a task set, so the child runs on another thread and can be aborted through its
  // handle.
  TaskHandle child =
      parent_tasks.spawn(run_agent(kAgentOp, Json{{"prompt", "wait"}}, {}, models, CapabilityRegistry{},
                                   std::make_shared<AllowAll>(), ModelSelector::named("parent"), counting_clock(), tx));
  adapter->started.wait();
  // The child forwards the call's streamed piece, then has nothing to do but wait for its next
  // event; the pause gives it time to get there, so the abort finds it waiting.
  const std::optional<Event> chunk = rx.recv();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(*chunk, (Event{event::CapabilityChunk{kAgentOp, Json{{"agent_text", "partial"}}}}));
  std::this_thread::sleep_for(50ms);
  // Before the abort the child must still be running, so the abort below is what ends it.
  EXPECT_FALSE(child.is_finished());
  child.abort();
  ASSERT_TRUE(eventually([&] { return child.is_finished(); })) << "the child did not end after its abort";
  // It ended only after its own call had seen the stop and been joined, and reported nothing.
  EXPECT_TRUE(adapter->saw_stop);
  // After an abort the child sends neither AgentDone nor an error.
  EXPECT_TRUE(drain(rx).empty());
}

// Writes every display callback of interest as one line.
class RecordingFrontend final : public Frontend {
 public:
  // The line list is shared, so the test can still read it after the engine takes ownership of the
  // frontend.
  explicit RecordingFrontend(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  // Only model text and tool chunks are recorded; other output variants leave no line.
  void on_output(const OutputEvent& event) override {
    if (const auto* text = std::get_if<output::ModelText>(&event)) lines_->push_back("text " + text->text);
    if (const auto* chunk = std::get_if<output::ToolChunk>(&event))
      lines_->push_back("chunk " + to_string(chunk->op) + " " + chunk->chunk.dump());
  }
  void on_model_start(OpId op, const ModelSelector& selector) override {
    lines_->push_back("model start " + to_string(op) + " " + selector.name);
  }
  void on_model_end(OpId, const Usage&) override {}
  void on_tool_start(OpId op, std::string_view name, const Json&) override {
    lines_->push_back("tool start " + to_string(op) + " " + std::string(name));
  }
  // The name is bracketed and " error" is appended on failure; the tests compare whole lines
  // against this format.
  void on_tool_end(OpId op, std::string_view name, const Json& result, bool is_error) override {
    lines_->push_back("tool end " + to_string(op) + " [" + std::string(name) + "] " + result.dump() +
                      (is_error ? " error" : ""));
  }
  void on_permission(std::string_view capability, const Decision&) override {
    lines_->push_back("permission " + std::string(capability));
  }
  void on_done(const DoneReason& reason) override { lines_->push_back("done " + to_string(reason)); }
  void on_session_end() override {}

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

// Names of hook records, in log order.
std::vector<std::string> hook_names(const Log& log) {
  std::vector<std::string> names;
  for (const auto& entry : log) {
    if (const auto* hook = std::get_if<record::Hook>(&entry.record)) names.push_back(hook->name);
  }
  return names;
}

// The child is run with both seeds. With a fresh seed it sees only its prompt; with a full fork it
// also sees the parent's question.
TEST(ChildAgentEngine, AgentToolRunsAChildWithItsOwnBrainAndTools) {
  struct Case {
    std::string name;
    AgentSeed seed;
    bool sees_parent_question;
  };
  for (const auto& c : {Case{"fresh", seed::Fresh{}, false}, Case{"fork", seed::ForkFull{}, true}}) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<std::vector<std::string>>();
    // The parent calls scout with model "child" and two tools, then answers once the tool result
    // is back.
    auto parent = std::make_shared<ScriptedAdapter>(std::vector<Step>{
        {calls({ToolCall{
             "c1", "scout",
             Json{{"prompt", "find the install guide"}, {"model", "child"}, {"tools", {"echo", "guarded"}}}}}),
         Usage{100, 0, Json()}},
        {answer("done"), Usage{100, 0, Json()}},
    });
    // The child calls "guarded" once and then answers with reasoning, which stays inside the
    // child.
    auto child = std::make_shared<ScriptedAdapter>(std::vector<Step>{
        {calls({ToolCall{"k1", "guarded", Json{{"q", 1}}}}), Usage{100, 7, Json()}},
        {answer("Guide is in install.md", "reading"), Usage{120, 9, Json()}},
    });
    // Several selectors share the parent adapter, and only "child" goes to the child's script.
    // "other" is registered but not requested, so it must not reach the child.
    auto engine = Engine::builder()
                      .model(ModelSelector::named("docs"), parent)
                      .model(ModelSelector::named("small"), parent)
                      .model(ModelSelector::named("big"), parent)
                      .model(ModelSelector::named("child"), child)
                      .capability(std::make_shared<EchoCapability>("echo"))
                      .capability(std::make_shared<EchoCapability>("guarded", true))
                      .capability(std::make_shared<EchoCapability>("other"))
                      .agent(ToolSchema{"scout", "explores", Json::object(), std::nullopt}, c.seed)
                      .frontend(std::make_unique<RecordingFrontend>(lines))
                      .clock(counting_clock())
                      .build();
    engine->user_turn("where is the install guide?");

    // The child had its own brain: its own requests, its filtered tools, its prompt.
    const auto child_requests = child->requests();
    ASSERT_EQ(child_requests.size(), 2u);
    EXPECT_EQ(tool_names(child_requests[0]), (std::set<std::string>{"echo", "guarded"}));
    const std::string user_text = all_text(child_requests[0], Role::User);
    EXPECT_NE(user_text.find("find the install guide"), std::string::npos);
    EXPECT_EQ(user_text.find("where is the install guide?") != std::string::npos, c.sees_parent_question) << user_text;

    // Its answer and only its own usage come back as the agent tool's result.
    const Log& log = engine->brain().state().log();
    const auto result = std::ranges::find_if(
        log, [](const LogEntry& e) { return std::holds_alternative<record::ToolResult>(e.record); });
    ASSERT_NE(result, log.end());
    const auto& tool_result = std::get<record::ToolResult>(result->record);
    // The agent tool call is the turn's first operation, op 1.
    EXPECT_EQ(tool_result.op, OpId{1});
    EXPECT_EQ(tool_result.name, "scout");
    // The result carries only the child's usage, 220 and 16, and not the parent's 100-token calls.
    EXPECT_EQ(tool_result.result, report("Guide is in install.md", 220, 16));
    EXPECT_EQ(parent->requests().size(), 2u);

    // Its text streamed to the parent's display as chunks of the agent's operation; its
    // permission request, tool calls and hooks stayed out of the parent's view and log.
    std::string streamed;
    // Rebuilds the streamed text by parsing the JSON after each "chunk op:1 " prefix.
    for (const auto& line : *lines) {
      if (!line.starts_with("chunk op:1 ")) continue;
      streamed += Json::parse(line.substr(std::string_view("chunk op:1 ").size())).at("agent_text").get<std::string>();
    }
    EXPECT_EQ(streamed, "Guide is in install.md");
    EXPECT_EQ(
        std::ranges::count_if(
            *lines, [](const std::string& l) { return l.starts_with("permission") || l.starts_with("tool start"); }),
        1)
        << "only the agent itself is shown as a tool";
    // The agent is shown as a tool named "agent:" followed by its prompt.
    EXPECT_NE(std::ranges::find(*lines, "tool start op:1 agent:find the install guide"), lines->end());
    EXPECT_NE(std::ranges::find(*lines, "tool end op:1 [agent:find the install guide] " +
                                            report("Guide is in install.md", 220, 16).dump()),
              lines->end());
    // Only the parent's session-start and stop hooks are logged; the child's hooks stay out of the
    // parent's log.
    EXPECT_EQ(hook_names(log), (std::vector<std::string>{"builtin_session_start", "builtin_stop"}));
    EXPECT_EQ(lines->back(), "done EndTurn");
  }
}

TEST(ChildAgentEngine, InterruptStopsTheChildAndTheCallItHadInFlight) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto parent = std::make_shared<ScriptedAdapter>(std::vector<Step>{
      {calls({ToolCall{"c1", "scout", Json{{"prompt", "take your time"}, {"model", "slow"}}}}), Usage{}},
      {answer("never asked"), Usage{}},
  });
  auto slow = std::make_shared<StallingAdapter>();
  auto interrupter = std::make_shared<Interrupter>();
  auto engine = Engine::builder()
                    .model(ModelSelector::named("docs"), parent)
                    .model(ModelSelector::named("slow"), slow)
                    .agent(ToolSchema{"scout", "explores", Json::object(), std::nullopt}, seed::Fresh{})
                    .frontend(std::make_unique<RecordingFrontend>(lines))
                    .interrupter(interrupter)
                    .build();
  // Waits until the child's call is stalled and then interrupts, so the interrupt lands while that
  // call is still running.
  std::thread user([&] {
    slow->started.wait();
    interrupter->interrupt();
  });
  // Blocks until the turn ends, which here comes through the interrupt.
  engine->user_turn("go");
  user.join();

  const Log& log = engine->brain().state().log();
  std::vector<OpOutcome> agent_ends;
  for (const auto& entry : log) {
    if (const auto* ended = std::get_if<record::OpEnded>(&entry.record); ended != nullptr && ended->op == OpId{1}) {
      agent_ends.push_back(ended->outcome);
    }
  }
  // The agent operation ended exactly once, as cancelled, and no tool result was logged for it.
  EXPECT_EQ(agent_ends, (std::vector<OpOutcome>{outcome::Cancelled{Json()}}));
  EXPECT_TRUE(std::ranges::none_of(
      log, [](const LogEntry& e) { return std::holds_alternative<record::ToolResult>(e.record); }));
  EXPECT_EQ(lines->back(), "done Cancelled");
  // The parent's second scripted output is never asked for.
  EXPECT_EQ(parent->requests().size(), 1u);
  // The abort reached the child's own call without waiting for the engine to go away.
  EXPECT_TRUE(eventually([&] { return slow->saw_stop.load(); }));
}

}  // namespace
}  // namespace zorv::host
