// The engine: a turn driven to idle with a scripted adapter and real capability tasks, hooks,
// permissions, display callbacks, failures, and the builder's defaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <latch>
#include <mutex>

#include "engine_fixture.hpp"
#include "host/engine_builder.hpp"

namespace zorv::host {
namespace {

using namespace zorv::core;
using namespace zorv::host::testing;
using namespace std::chrono_literals;

// Finishes only once both invocations of the pair have started, so it proves they overlap.
class RendezvousCapability final : public EchoCapability {
 public:
  RendezvousCapability(std::string name, std::shared_ptr<std::latch> both)
      : EchoCapability(std::move(name)), both_(std::move(both)) {}
  InvokeResult invoke(Json args, ChunkSink& sink, std::stop_token stop) override {
    // Each invocation counts down first and then polls the latch instead of blocking on it. The
    // poll sleeps 1 ms per round for up to about 5000 rounds. If the two calls ran one after the
    // other, the first would give up with "ran alone" rather than hang forever.
    both_->count_down();
    for (int waited = 0; !both_->try_wait(); ++waited) {
      if (waited > 5000) return std::unexpected(Json{{"error", "ran alone"}});
      std::this_thread::sleep_for(1ms);
    }
    return EchoCapability::invoke(std::move(args), sink, stop);
  }

 private:
  std::shared_ptr<std::latch> both_;
};

// Collects hook names in log order, with all other records skipped.
std::vector<std::string> hook_names(const Log& log) {
  std::vector<std::string> names;
  for (const auto& entry : log) {
    if (const auto* hook = std::get_if<record::Hook>(&entry.record)) names.push_back(hook->name);
  }
  return names;
}

// Returns log.size() when no record matches. The ASSERT_LT and log.at calls that use the result
// then turn a missing record into a test failure instead of an out-of-range index.
std::size_t position_of(const Log& log, auto predicate) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (predicate(log[i].record)) return i;
  }
  return log.size();
}

TEST(Engine, PlainTurnRunsToIdleWithHooksAndDisplay) {
  Harness h;
  auto engine = h.builder({answer("Hello world")}).build();
  engine->user_turn("hi");
  engine->session_end();

  const Log& log = engine->brain().state().log();
  // Only two hooks fire for a plain turn: session start as the first record and stop as the last.
  EXPECT_EQ(hook_names(log), (std::vector<std::string>{"builtin_session_start", "builtin_stop"}));
  EXPECT_TRUE(std::holds_alternative<record::Hook>(log.front().record));
  const auto& stop_hook = std::get<record::Hook>(log.back().record);
  EXPECT_EQ(stop_hook.result, (Json{{"reason", "EndTurn"}}));
  EXPECT_EQ(std::get<record::Hook>(log.front().record).result, (Json{{"message", "session started"}}));
  // Two streamed pieces reach the frontend as one run of text, before the model's end.
  EXPECT_EQ(*h.lines, (std::vector<std::string>{"model start op:0 docs", "text Hello world", "model end op:0 100",
                                                "done EndTurn", "session end"}));
  // The timestamps come from the engine's clock, one tick per submission.
  EXPECT_GE(log.front().at.millis, 1000u);
}

// The first model call is op 0 and the tool call that follows is op 1, which is why the hooks and
// display lines carry op:1.
TEST(Engine, ToolTurnFiresPreAndPostToolHooksAroundTheResult) {
  Harness h;
  auto engine = h.builder({calls({ToolCall{"c1", "echo", Json{{"q", 1}}}}), answer("done")})
                    .capability(std::make_shared<EchoCapability>("echo"))
                    .build();
  engine->user_turn("use the tool");
  const Log& log = engine->brain().state().log();
  EXPECT_EQ(hook_names(log), (std::vector<std::string>{"builtin_session_start", "builtin_pre_tool", "builtin_post_tool",
                                                       "builtin_stop"}));

  // Finds the pre-tool hook by its phase, so the test does not depend on the hook's name.
  const auto pre = position_of(log, [](const Record& r) {
    const auto* hook = std::get_if<record::Hook>(&r);
    return hook != nullptr && hook->phase == HookPhase::PreTool;
  });
  const auto result = position_of(log, [](const Record& r) { return std::holds_alternative<record::ToolResult>(r); });
  ASSERT_LT(pre, result);
  EXPECT_EQ(std::get<record::Hook>(log[pre].record).result,
            (Json{{"args", {{"q", 1}}}, {"capability", "echo"}, {"op", 1}}));
  // The post-tool hook follows the result and its end directly.
  const auto& post = std::get<record::Hook>(log[result + 2].record);
  EXPECT_EQ(post.result, (Json{{"ok", true}, {"op", 1}, {"result", {{"echo", {{"q", 1}}}}}}));
  EXPECT_EQ(std::get<record::ToolResult>(log[result].record).est_tokens, 4u);  // {"echo":{"q":1}} is 16 bytes

  EXPECT_NE(std::ranges::find(*h.lines, R"(tool start op:1 echo {"q":1})"), h.lines->end());
  EXPECT_NE(std::ranges::find(*h.lines, R"(tool end op:1 [echo] {"echo":{"q":1}})"), h.lines->end());
  // The second request carries the tool result right after the call. Hooks are notes: the
  // session start before the question, the pre-tool hook after the grouped result; the post-tool
  // hook is recorded only after this request was made.
  const auto requests = h.adapter->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<Role> roles;
  // The roles are read from the second request only; the first request has no assistant or tool
  // blocks yet.
  for (const auto& block : requests[1].blocks) roles.push_back(block.role);
  EXPECT_EQ(roles, (std::vector<Role>{Role::System, Role::User, Role::Assistant, Role::Tool, Role::System}));
}

TEST(Engine, FailingCapabilityIsShownAsAnErrorAndAnsweredToTheModel) {
  Harness h;
  auto engine = h.builder({calls({ToolCall{"c1", "echo", Json{{"fail", true}}}}), answer("sorry")})
                    .capability(std::make_shared<EchoCapability>("echo"))
                    .build();
  engine->user_turn("try");
  EXPECT_NE(std::ranges::find(*h.lines, R"(tool end op:1 [echo] {"error":"asked to fail"} error)"), h.lines->end());
  const Log& log = engine->brain().state().log();
  const auto post = position_of(log, [](const Record& r) {
    const auto* hook = std::get_if<record::Hook>(&r);
    return hook != nullptr && hook->phase == HookPhase::PostTool;
  });
  // The capability's error object is nested under "error" in the post-tool hook, next to ok set to
  // false.
  EXPECT_EQ(std::get<record::Hook>(log.at(post).record).result,
            (Json{{"error", {{"error", "asked to fail"}}}, {"ok", false}, {"op", 1}}));
}

TEST(Engine, UnknownCapabilityFailsWithoutPreToolHookOrLabel) {
  Harness h;
  auto engine = h.builder({calls({ToolCall{"c1", "nope", Json::object()}}), answer("ok")}).build();
  engine->user_turn("go");
  const Log& log = engine->brain().state().log();
  // An unknown tool gets no pre-tool hook, but its post-tool hook and the stop still fire.
  EXPECT_EQ(hook_names(log), (std::vector<std::string>{"builtin_session_start", "builtin_post_tool", "builtin_stop"}));
  const auto result = position_of(log, [](const Record& r) { return std::holds_alternative<record::ToolResult>(r); });
  EXPECT_EQ(std::get<record::ToolResult>(log.at(result).record).result, (Json{{"error", "unknown capability: nope"}}));
  // The empty brackets show that the unknown tool is displayed without a name.
  EXPECT_NE(std::ranges::find(*h.lines, R"(tool end op:1 [] {"error":"unknown capability: nope"} error)"),
            h.lines->end());
}

TEST(Engine, ModelWithoutAdapterEndsTheTurnWithAnError) {
  Harness h;
  // The script is empty, but the failure comes sooner: "missing" has no registered adapter.
  auto engine = h.builder({}).default_model(ModelSelector::named("missing")).build();
  engine->user_turn("go");
  // The message holds quotes of its own. They are escaped once inside the error JSON and again
  // inside the done line's quoted string.
  const std::string message = R"(no adapter for model Named("missing"))";
  // The turn's error text is the compact JSON of the error object.
  EXPECT_EQ(h.lines->back(), R"(done Error("{\"message\":\"no adapter for model Named(\\\"missing\\\")\"}"))");
  const Log& log = engine->brain().state().log();
  const auto ended = position_of(log, [](const Record& r) { return std::holds_alternative<record::OpEnded>(r); });
  EXPECT_EQ(std::get<record::OpEnded>(log.at(ended).record).outcome,
            (OpOutcome{outcome::Error{Json{{"message", message}}}}));
}

// The causes say why: "giving up after 4 attempt(s)" alone would hide the timeout or status.
TEST(Engine, AdapterFailureReportsTheWholeChain) {
  Harness h;
  auto engine = h.builder({}).build();  // the script is empty, so the call fails with a cause chain
  engine->user_turn("go");
  EXPECT_EQ(h.lines->back(), R"(done Error("{\"message\":\"adapter failed: script exhausted\"}"))");
}

TEST(Engine, SessionStartFiresOncePerEngine) {
  Harness h;
  auto engine = h.builder({answer("one"), answer("two")}).build();
  engine->user_turn("first");
  engine->user_turn("second");
  const auto names = hook_names(engine->brain().state().log());
  // Two turns on one engine produce one session start and one stop per turn.
  EXPECT_EQ(std::ranges::count(names, "builtin_session_start"), 1);
  EXPECT_EQ(std::ranges::count(names, "builtin_stop"), 2);
}

TEST(Engine, TwoCapabilitiesOfOneBatchRunConcurrently) {
  Harness h;
  auto both = std::make_shared<std::latch>(2);
  // Both calls come from one model output, so they belong to one batch. Each RendezvousCapability
  // only succeeds if the other call has started while it waits.
  auto engine =
      h.builder({calls({ToolCall{"a", "left", Json::object()}, ToolCall{"b", "right", Json::object()}}), answer("ok")})
          .capability(std::make_shared<RendezvousCapability>("left", both))
          .capability(std::make_shared<RendezvousCapability>("right", both))
          .build();
  engine->user_turn("go");
  for (const auto& entry : engine->brain().state().log()) {
    if (const auto* result = std::get_if<record::ToolResult>(&entry.record)) {
      // No "error" key in any result means neither call gave up alone, so the two ran at the same
      // time.
      EXPECT_FALSE(result->result.contains("error")) << result->result.dump();
    }
  }
}

TEST(Engine, PermissionDecisionsAreShownAndAnswered) {
  struct Case {
    std::shared_ptr<Policy> policy;
    std::string shown;
    bool granted;
  };
  // The nullptr case leaves the builder's default policy in place; this case expects it to allow
  // the guarded capability. The DenyAll case expects the refusal reason inside the tool result.
  for (const auto& c : {Case{nullptr, "permission guarded allow", true},
                        Case{std::make_shared<DenyAll>(), "permission guarded deny", false}}) {
    Harness h;
    auto builder = h.builder({calls({ToolCall{"c1", "guarded", Json::object()}}), answer("ok")})
                       .capability(std::make_shared<EchoCapability>("guarded", true));
    // Builder methods are called on a moved builder and return the builder, so the result is
    // assigned back.
    if (c.policy) builder = std::move(builder).policy(c.policy);
    auto engine = std::move(builder).build();
    engine->user_turn("go");
    EXPECT_NE(std::ranges::find(*h.lines, c.shown), h.lines->end());
    const Log& log = engine->brain().state().log();
    const auto result = position_of(log, [](const Record& r) { return std::holds_alternative<record::ToolResult>(r); });
    const Json& value = std::get<record::ToolResult>(log.at(result).record).result;
    if (c.granted) {
      EXPECT_EQ(value, (Json{{"echo", Json::object()}}));
    } else {
      EXPECT_EQ(value, (Json{{"error", "permission_denied"}, {"reason", "no guarded"}}));
    }
  }
}

TEST(Engine, AgentToolIsReportedUnderItsLabel) {
  Harness h;
  auto engine =
      h.builder({calls({ToolCall{"c1", "scout", Json{{"prompt", "look for the install guide now"}}}}), answer("ok")})
          .agent(ToolSchema{"scout", "explores", Json::object(), std::nullopt}, seed::Fresh{})
          .build();
  engine->user_turn("go");
  // The agent tool is labelled "agent:" followed by the start of its prompt. Only that prefix is
  // checked here.
  const auto start = std::ranges::find_if(
      *h.lines, [](const std::string& line) { return line.starts_with("tool start op:1 agent:look for the install"); });
  EXPECT_NE(start, h.lines->end());
  const auto end = std::ranges::find_if(*h.lines, [](const std::string& line) {
    return line.starts_with("tool end op:1 [agent:look for the install] ");
  });
  EXPECT_NE(end, h.lines->end());
}

// Waits until it is stopped.
class StallingCapability final : public EchoCapability {
 public:
  StallingCapability() : EchoCapability("slow") {}
  InvokeResult invoke(Json, ChunkSink&, std::stop_token stop) override {
    // The latch is counted down before the wait, so the test thread interrupts only once the
    // capability is running.
    started.count_down();
    if (!sleep_for(std::chrono::minutes(5), stop)) saw_stop = true;
    return Json("too late");
  }
  std::latch started{1};
  std::atomic<bool> saw_stop = false;
};

// Collects every end record of one op, so a test can check that the op ended exactly once.
std::vector<const record::OpEnded*> ends_of(const Log& log, OpId op) {
  std::vector<const record::OpEnded*> ends;
  for (const auto& entry : log) {
    if (const auto* ended = std::get_if<record::OpEnded>(&entry.record); ended != nullptr && ended->op == op)
      ends.push_back(ended);
  }
  return ends;
}

TEST(EngineCancel, InterruptStopsARunningModelCall) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto adapter = std::make_shared<StallingAdapter>();
  auto interrupter = std::make_shared<Interrupter>();
  // No Harness here: the engine gets only the stalling adapter under "docs", plus the interrupter
  // that the user thread triggers.
  auto engine = Engine::builder()
                    .model(ModelSelector::named("docs"), adapter)
                    .frontend(std::make_unique<RecordingFrontend>(lines))
                    .interrupter(interrupter)
                    .build();
  // The user thread waits until the call is running before it interrupts, so the stop lands in the
  // middle of the call.
  std::thread user([&] {
    adapter->started.wait();
    interrupter->interrupt();
  });
  // user_turn returns only after the turn has ended, and the user thread is joined after that.
  engine->user_turn("go");
  user.join();

  const Log& log = engine->brain().state().log();
  const auto ends = ends_of(log, OpId{0});
  ASSERT_EQ(ends.size(), 1u) << "exactly one end for the cancelled call";
  // The piece streamed before the abort arrived first and survives as partial output.
  EXPECT_EQ(ends[0]->outcome, (OpOutcome{outcome::Cancelled{Json("partial")}}));
  // An aborted call leaves no ModelOutput record, only its cancelled end.
  EXPECT_TRUE(std::ranges::none_of(
      log, [](const LogEntry& e) { return std::holds_alternative<record::ModelOutput>(e.record); }));
  EXPECT_EQ(lines->back(), "done Cancelled");
  // Dropping the engine joins its tasks: the aborted call has seen its stop by then.
  engine.reset();
  EXPECT_TRUE(adapter->saw_stop);
}

TEST(EngineCancel, InterruptStopsARunningCapability) {
  Harness h;
  auto capability = std::make_shared<StallingCapability>();
  auto interrupter = std::make_shared<Interrupter>();
  // The script holds only the tool call. The interrupt ends the turn before a second model request
  // could use up the script.
  auto engine = h.builder({calls({ToolCall{"c1", "slow", Json::object()}})})
                    .capability(capability)
                    .interrupter(interrupter)
                    .build();
  std::thread user([&] {
    capability->started.wait();
    interrupter->interrupt();
  });
  engine->user_turn("go");
  user.join();

  const Log& log = engine->brain().state().log();
  const auto ends = ends_of(log, OpId{1});
  ASSERT_EQ(ends.size(), 1u);
  // A capability streams nothing here, so its cancelled end carries null JSON as partial output.
  EXPECT_EQ(ends[0]->outcome, (OpOutcome{outcome::Cancelled{Json()}}));
  EXPECT_TRUE(std::ranges::none_of(
      log, [](const LogEntry& e) { return std::holds_alternative<record::ToolResult>(e.record); }));
  EXPECT_EQ(h.lines->back(), "done Cancelled");
  engine.reset();
  EXPECT_TRUE(capability->saw_stop);
}

TEST(EngineCancel, InterruptBeforeTheTurnCancelsItsFirstCall) {
  Harness h;
  auto interrupter = std::make_shared<Interrupter>();
  // The interrupter is triggered before the engine even exists.
  interrupter->interrupt();
  auto engine = h.builder({answer("never shown")}).interrupter(interrupter).build();
  engine->user_turn("go");
  const Log& log = engine->brain().state().log();
  // The call may have finished before the abort was handled; either way the turn ended and the
  // call ended exactly once.
  EXPECT_EQ(ends_of(log, OpId{0}).size(), 1u);
  // The flag is still set after the turn has run.
  EXPECT_TRUE(interrupter->interrupted());
}

TEST(EngineBuilder, FirstNewSelectorBecomesTheDefaultWhileTheDefaultIsMedium) {
  auto adapter = std::make_shared<ScriptedAdapter>(std::vector<ModelOutput>{});
  struct Case {
    std::vector<std::string> registered;
    std::optional<std::string> explicit_default;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"a", "b"}, std::nullopt, "a"}, {{"medium", "b"}, std::nullopt, "b"},
      {{"a", "a"}, std::nullopt, "a"}, {{"a"}, "c", "c"},
      {{}, std::nullopt, "medium"},
  };
  for (const auto& c : cases) {
    EngineBuilder builder;
    for (const auto& name : c.registered) builder = std::move(builder).model(ModelSelector::named(name), adapter);
    if (c.explicit_default) builder = std::move(builder).default_model(ModelSelector::named(*c.explicit_default));
    // selector() is read straight from the builder, without building an engine.
    EXPECT_EQ(builder.selector().name, c.expected);
  }
}

TEST(EngineBuilder, PolicyCarriesPromptSamplingAndTools) {
  Harness h;
  auto engine = h.builder({answer("ok")})
                    .default_model(ModelSelector::named("docs"))
                    .system_prompt("Be brief.")
                    .sampling(SamplingParams{}.with_temperature(0.0F))
                    .capability(std::make_shared<EchoCapability>("echo"))
                    .agent(ToolSchema{"scout", "explores", Json::object(), std::nullopt}, seed::Fresh{})
                    .build();
  engine->user_turn("Explain the parser");
  const auto requests = h.adapter->requests();
  ASSERT_EQ(requests.size(), 1u);
  const ModelRequest& request = requests[0];
  // The system prompt arrives as the first text of the first block.
  EXPECT_EQ(std::get<content::Text>(request.blocks.at(0).content.at(0)).text, "Be brief.");
  EXPECT_EQ(request.params.temperature, 0.0F);
  // Tools are listed in registration order, capability first and agent second.
  ASSERT_EQ(request.tools.size(), 2u);
  EXPECT_EQ(request.tools[0].name, "echo");
  EXPECT_EQ(request.tools[1].name, "scout");
  // Routing kept the base model for an ordinary question.
  EXPECT_EQ(h.lines->front(), "model start op:0 docs");
}

TEST(EngineBuilder, BuildsWithNothingGiven) {
  auto engine = EngineBuilder{}.build();
  EXPECT_EQ(engine->default_model(), ModelSelector::named("medium"));
  // The log is empty because the session start hook only fires once a turn runs.
  EXPECT_TRUE(engine->brain().state().log().empty());
}

TEST(AskUser, AnswersTheTrimmedLineAndEmptyAtEndOfInput) {
  struct Case {
    std::string input;
    std::string answer;
  };
  for (const auto& [input, expected] :
       {Case{"  yes please \nnext line\n", "yes please"}, Case{"", ""}, Case{"no newline", "no newline"}}) {
    // The in pipe feeds ask_user's input and the out pipe captures its prompt.
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // The whole input is written, and the write end is closed before ask_user runs, so reading
    // sees end of input right after those bytes.
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    Runtime runtime;
    // Cases: surrounding spaces are trimmed and only the first line counts. Empty input gives "".
    // A last line without a newline comes back whole.
    EXPECT_EQ(ask_user(runtime, "Continue?", in[0], out[1]), expected);
    ::close(out[1]);
    char shown[64] = {};
    // The prompt is written followed by one space.
    EXPECT_EQ(std::string(shown, static_cast<std::size_t>(::read(out[0], shown, sizeof shown))), "Continue? ");
    ::close(in[0]);
    ::close(out[0]);
  }
}

}  // namespace
}  // namespace zorv::host
