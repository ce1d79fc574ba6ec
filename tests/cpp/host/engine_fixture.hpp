/*
 * Provides the test doubles and the harness that engine tests drive. RecordingFrontend appends one
 * string per callback to a vector held by shared pointer. The test keeps its own pointer to that
 * vector and reads it after the frontend has been moved into the engine. Harness::builder must run
 * before the test reads Harness::adapter, because that call creates the ScriptedAdapter from the
 * given outputs. It then registers that one adapter under three selectors and installs a counting
 * clock. EchoCapability, DenyAll and the two stalling doubles give tests fixed tool results,
 * refusals, and calls that only end when stopped.
 */
#pragma once
// What engine tests share: a scripted model adapter (scripted_adapter.hpp), an echoing capability, a
// frontend that writes every display callback as one line, and a builder with a deterministic clock.

#include <atomic>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/engine_builder.hpp"
#include "host/tasks/runtime.hpp"
#include "scripted_adapter.hpp"

namespace zorv::host::testing {

using namespace zorv::core;

// Answers with its arguments, or fails when they carry "fail".
class EchoCapability : public Capability {
 public:
  // Permission defaults to false, so only capabilities built with true make the engine consult its
  // policy.
  explicit EchoCapability(std::string name, bool permission = false)
      : name_(std::move(name)), permission_(permission) {}
  std::string_view name() const override { return name_; }
  ToolSchema schema() const override { return ToolSchema{name_, "echoes", Json::object(), std::nullopt}; }
  bool requires_permission() const override { return permission_; }
  InvokeResult invoke(Json args, ChunkSink&, std::stop_token) override {
    // A "fail" key triggers the error whatever its value. Otherwise the arguments come back
    // wrapped, e.g. {"q":1} gives {"echo":{"q":1}}.
    if (args.contains("fail")) return std::unexpected(Json{{"error", "asked to fail"}});
    return Json{{"echo", args}};
  }

 private:
  std::string name_;
  bool permission_;
};

// Denies every permission request.
class DenyAll final : public Policy {
 public:
  // The reason is built from the capability name, e.g. "guarded" gives "no guarded", which the
  // permission test expects in the tool result.
  Decision decide(const PermissionRequest& request) override { return decision::Deny{"no " + request.capability}; }
};

// Streams one piece, then waits until it is stopped; records whether the stop reached it.
class StallingAdapter final : public ModelAdapter {
 public:
  ModelCallResult call(ModelRequest, ModelSink& sink, std::stop_token stop) override {
    // The piece is streamed before the latch is counted down. So by the time a waiting thread can
    // interrupt, "partial" has already reached the sink, and the cancel test expects it as partial
    // output.
    sink.text("partial");
    started.count_down();
    if (!sleep_for(std::chrono::minutes(5), stop)) saw_stop = true;
    // What an aborted call returns is dropped by the engine.
    return fail("aborted");
  }
  std::latch started{1};
  // This flag is atomic because the call sets it on an engine task while the test thread reads it.
  std::atomic<bool> saw_stop = false;
};

// Writes every display callback as one line.
class RecordingFrontend final : public Frontend {
 public:
  explicit RecordingFrontend(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  void on_output(const OutputEvent& event) override {
    // Only ModelText outputs become lines; every other output event is ignored here.
    if (const auto* text = std::get_if<output::ModelText>(&event)) lines_->push_back("text " + text->text);
  }
  void on_model_start(OpId op, const ModelSelector& selector) override {
    lines_->push_back("model start " + to_string(op) + " " + selector.name);
  }
  void on_model_end(OpId op, const Usage& usage) override {
    // The line carries the input token count, e.g. "model end op:0 100".
    lines_->push_back("model end " + to_string(op) + " " + std::to_string(usage.input_tokens));
  }
  void on_tool_start(OpId op, std::string_view name, const Json& args) override {
    lines_->push_back("tool start " + to_string(op) + " " + std::string(name) + " " + args.dump());
  }
  void on_tool_end(OpId op, std::string_view name, const Json& result, bool is_error) override {
    // The name sits in brackets so that an empty name still shows up, as "[]".
    lines_->push_back("tool end " + to_string(op) + " [" + std::string(name) + "] " + result.dump() +
                      (is_error ? " error" : ""));
  }
  void on_permission(std::string_view capability, const Decision& decision) override {
    lines_->push_back("permission " + std::string(capability) +
                      (std::holds_alternative<decision::Allow>(decision) ? " allow" : " deny"));
  }
  void on_done(const DoneReason& reason) override { lines_->push_back("done " + to_string(reason)); }
  void on_session_end() override { lines_->push_back("session end"); }
  void on_notice(std::string_view message) override { lines_->push_back("notice " + std::string(message)); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

// answer ends the turn with no tool calls, while calls gives empty text with a ToolUse stop, so
// the engine runs the listed calls.
inline ModelOutput answer(std::string text) { return ModelOutput{std::move(text), std::nullopt, {}, stop::EndTurn{}}; }
inline ModelOutput calls(std::vector<ToolCall> tool_calls) {
  return ModelOutput{"", std::nullopt, std::move(tool_calls), stop::ToolUse{}};
}

struct Harness {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  // This stays null until builder is called.
  std::shared_ptr<ScriptedAdapter> adapter;

  EngineBuilder builder(std::vector<ModelOutput> outputs) {
    adapter = std::make_shared<ScriptedAdapter>(std::move(outputs));
    // The counter is shared with the clock lambda through a shared pointer, so it outlives this
    // call. fetch_add returns the old value, so the readings go 1000, 1001, and so on.
    auto ticks = std::make_shared<std::atomic<std::uint64_t>>(1000);
    // The three selectors share one adapter, so calls under any of them draw from the same script
    // and the same request list.
    return Engine::builder()
        .model(ModelSelector::named("docs"), adapter)
        .model(ModelSelector::named("small"), adapter)
        .model(ModelSelector::named("big"), adapter)
        .frontend(std::make_unique<RecordingFrontend>(lines))
        .clock([ticks] { return ticks->fetch_add(1); });
  }
};

}  // namespace zorv::host::testing
