/*
 * Drives the terminal frontend's callbacks against captured output and error streams and an
 * injected clock, then compares the exact text with and without colour. Each Harness builds the
 * frontend over two Capture files and a FakeClock, so durations come only from what a test adds to
 * the clock. The transcript table covers every callback. Later tests cover the tool result block,
 * the status line, calls that never end, the running metrics and footer, the text helpers in
 * terminal, and the environment switches, which ScopedEnv sets and restores around each case.
 */
#include "host/display/stdout_frontend.hpp"

#include <gtest/gtest.h>

#include "capture.hpp"
#include "host/display/terminal_text.hpp"
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zorv::host {
namespace {

using namespace std::chrono_literals;
using core::OpId;

// Colour codes spelled out, so that a wrong code in the frontend shows up here.
const std::string kDim = "\x1b[2m";
const std::string kBold = "\x1b[1m";
const std::string kGrey = "\x1b[90m";
const std::string kGreen = "\x1b[32m";
const std::string kRed = "\x1b[31m";
const std::string kYellow = "\x1b[33m";
const std::string kCyan = "\x1b[36m";
const std::string kReset = "\x1b[0m";

using testing::Capture;

// A monotonic clock that moves only when told.
struct FakeClock {
  // Tests add durations to this value; the frontend sees only these readings.
  std::chrono::steady_clock::time_point now{};
  // The returned function captures this, so the FakeClock must outlive the frontend that calls it.
  StdoutFrontend::Clock fn() {
    return [this] { return now; };
  }
};

// Sets or removes an environment variable for the scope of a test and restores it afterwards.
class ScopedEnv {
 public:
  // Saves any previous value before applying the new one, so the destructor can restore it, or
  // remove the variable if it was unset.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // getenv returns null for an unset variable, which leaves old_ as nullopt.
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { apply(old_); }

 private:
  void apply(const std::optional<std::string>& value) {
    // A value sets the variable, overwriting any existing one since the third argument is 1;
    // nullopt removes it.
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Holds the caller's pointer, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Member order matters: out, err and clock are built before frontend, which takes their files and
// the clock function in its constructor, and frontend is destroyed first.
struct Harness {
  // full_output defaults to false, so long tool results are shortened.
  explicit Harness(bool color, bool full_output = false)
      : frontend(out.file(), err.file(), color, full_output, clock.fn()) {}
  Capture out;
  Capture err;
  FakeClock clock;
  StdoutFrontend frontend;
};

// Builds a Usage from input tokens, output tokens and extra data.
core::Usage usage(std::uint64_t in, std::uint64_t out, Json extra = Json()) {
  return core::Usage{in, out, std::move(extra)};
}

// Extra data holding a numeric "cost", the field the metrics read a cost from, together with a
// "cost_source".
Json cost_extra(double cost) { return Json{{"cost", cost}, {"cost_source", "router"}}; }

// ---- transcripts of every callback, with and without colour ----

struct TranscriptCase {
  std::string name;
  // Drives the frontend; the clock is passed in so a case can advance time between calls.
  std::function<void(StdoutFrontend&, FakeClock&)> act;
  std::string out_plain;
  std::string out_color;
  // Standard error is expected to stay empty unless a case says otherwise.
  std::string err_plain = "";
  std::string err_color = "";
};

std::vector<TranscriptCase> transcript_cases() {
  // The status line printed after an end callback when nothing is running.
  const std::string idle_plain = "status: model idle · tools idle\n";
  const std::string idle_color = kDim + "status: model idle · tools idle" + kReset + "\n";
  return {
      {"model text streams without breaks, the next line ends it",
       [](StdoutFrontend& f, FakeClock&) {
         f.on_output(core::output::ModelText{OpId{1}, "Hello"});
         f.on_output(core::output::ModelText{OpId{1}, " world"});
         f.on_notice("a notice");
       },
       "Hello world\na notice\n", "Hello world\n" + kGrey + "a notice" + kReset + "\n"},
      {"tool chunks each start on a fresh line and stay open",
       [](StdoutFrontend& f, FakeClock&) {
         f.on_output(core::output::ModelText{OpId{1}, "text"});
         // A string chunk prints its text and an object chunk prints its compact JSON.
         f.on_output(core::output::ToolChunk{OpId{2}, Json("chunk")});
         f.on_output(core::output::ToolChunk{OpId{2}, Json{{"k", 1}}});
       },
       "text\nchunk\n{\"k\":1}", "text\n" + kGrey + "chunk" + kReset + "\n" + kGrey + "{\"k\":1}" + kReset},
      {"notice events are grey lines; reasoning and tool call starts show nothing",
       [](StdoutFrontend& f, FakeClock&) {
         f.on_output(core::output::ModelReasoning{OpId{1}, "thinking"});
         f.on_output(core::output::ToolCallStarted{OpId{1}, "call_1", "docs_read"});
         f.on_output(core::output::Notice{"compacted"});
       },
       "compacted\n", kGrey + "compacted" + kReset + "\n"},
      {"model start",
       [](StdoutFrontend& f, FakeClock&) { f.on_model_start(OpId{3}, core::ModelSelector::named("docs")); },
       "● model [docs] op:3\nstatus: model docs op:3 · tools idle\n",
       kCyan + "●" + kReset + " " + kDim + "model [docs] op:3" + kReset + "\n" + kDim +
           "status: model docs op:3 · tools idle" + kReset + "\n"},
      {"model end with cost, tokens and duration",
       [](StdoutFrontend& f, FakeClock& clock) {
         // 1.5 s between start and end prints as "1.50s". The cost 0.0031 is below 0.01, so it
         // prints with six decimals as "$0.003100".
         f.on_model_start(OpId{3}, core::ModelSelector::named("docs"));
         clock.now += 1500ms;
         f.on_model_end(OpId{3}, usage(10, 5, cost_extra(0.0031)));
       },
       "● model [docs] op:3\nstatus: model docs op:3 · tools idle\n"
       "  ↳ $0.003100 · 10 in / 5 out tokens · 1.50s\n" +
           idle_plain,
       kCyan + "●" + kReset + " " + kDim + "model [docs] op:3" + kReset + "\n" + kDim +
           "status: model docs op:3 · tools idle" + kReset + "\n" + kGrey +
           "  ↳ $0.003100 · 10 in / 5 out tokens · 1.50s" + kReset + "\n" + idle_color},
      {"model end with nothing to report writes only the status",
       [](StdoutFrontend& f, FakeClock& clock) {
         clock.now += 10ms;  // not above 0.01 seconds
         // With zero tokens and no cost, no figures line is written, only the status.
         f.on_model_end(OpId{9}, usage(0, 0));
       },
       idle_plain, idle_color},
      {"model end of a call that never started still reports its figures",
       [](StdoutFrontend& f, FakeClock&) { f.on_model_end(OpId{9}, usage(0, 7)); },
       "  ↳ 0 in / 7 out tokens\n" + idle_plain, kGrey + "  ↳ 0 in / 7 out tokens" + kReset + "\n" + idle_color},
      {"tool start",
       [](StdoutFrontend& f, FakeClock&) {
         // The arguments print as compact JSON before the op id, and the status line then lists
         // the running tool.
         f.on_tool_start(OpId{4}, "docs_read", Json{{"path", "a.md"}});
       },
       "⚙ docs_read {\"path\":\"a.md\"} op:4\nstatus: model idle · tools docs_read op:4\n",
       kYellow + "⚙" + kReset + " " + kBold + "docs_read" + kReset + " " + kDim + "{\"path\":\"a.md\"}" + kReset + " " +
           kGrey + "op:4" + kReset + "\n" + kDim + "status: model idle · tools docs_read op:4" + kReset + "\n"},
      {"tool start with string arguments shows their text on one line",
       [](StdoutFrontend& f, FakeClock&) { f.on_tool_start(OpId{4}, "echo", Json("two\nlines")); },
       "⚙ echo two lines op:4\nstatus: model idle · tools echo op:4\n",
       kYellow + "⚙" + kReset + " " + kBold + "echo" + kReset + " " + kDim + "two lines" + kReset + " " + kGrey +
           "op:4" + kReset + "\n" + kDim + "status: model idle · tools echo op:4" + kReset + "\n"},
      {"tool end with a result and its duration",
       [](StdoutFrontend& f, FakeClock& clock) {
         // The first result line follows the arrow on the mark line. Later lines and the duration
         // line are indented four spaces.
         f.on_tool_start(OpId{4}, "docs_read", Json::object());
         clock.now += 2s;
         f.on_tool_end(OpId{4}, "docs_read", Json("line one\nline two"), false);
       },
       "⚙ docs_read {} op:4\nstatus: model idle · tools docs_read op:4\n"
       "  ✓ docs_read → line one\n    line two\n    2.00s\n" +
           idle_plain,
       kYellow + "⚙" + kReset + " " + kBold + "docs_read" + kReset + " " + kDim + "{}" + kReset + " " + kGrey + "op:4" +
           kReset + "\n" + kDim + "status: model idle · tools docs_read op:4" + kReset + "\n" + kGreen +
           "  ✓ docs_read" + kReset + " " + kGrey + "→ line one" + kReset + "\n" + kGrey + "    line two" + kReset +
           "\n" + kGrey + "    2.00s" + kReset + "\n" + idle_color},
      {"tool end with an error",
       [](StdoutFrontend& f, FakeClock&) {
         // The result object renders as key: value, giving "error: no such file". The true last
         // argument selects the ✗ mark.
         f.on_tool_end(OpId{5}, "docs_read", Json{{"error", "no such file"}}, true);
       },
       "  ✗ docs_read → error: no such file\n" + idle_plain,
       kRed + "  ✗ docs_read" + kReset + " " + kGrey + "→ error: no such file" + kReset + "\n" + idle_color},
      {"tool end of an unknown capability has an empty name and an empty body line",
       [](StdoutFrontend& f, FakeClock&) { f.on_tool_end(OpId{5}, "", Json(""), true); }, "  ✗  → \n" + idle_plain,
       kRed + "  ✗ " + kReset + " " + kGrey + "→ " + kReset + "\n" + idle_color},
      {"permission allowed and denied, without status lines",
       [](StdoutFrontend& f, FakeClock&) {
         // Allow shows the tool name alone; Deny adds its reason after a colon.
         f.on_permission("docs_read", core::decision::Allow{});
         f.on_permission("shell", core::decision::Deny{"not allowed here"});
       },
       "  ↳ allowed `docs_read`\n  ↳ denied `shell`: not allowed here\n",
       kGreen + "  ↳ allowed `docs_read`" + kReset + "\n" + kRed + "  ↳ denied `shell`: not allowed here" + kReset +
           "\n"},
      {"end of turn ends the open line, then the status",
       [](StdoutFrontend& f, FakeClock&) {
         f.on_output(core::output::ModelText{OpId{1}, "The answer."});
         f.on_done(core::done::EndTurn{});
       },
       "The answer.\n" + idle_plain, "The answer.\n" + idle_color},
      {"cancelled turn", [](StdoutFrontend& f, FakeClock&) { f.on_done(core::done::Cancelled{}); }, "⚠ cancelled\n",
       kYellow + "⚠ cancelled" + kReset + "\n"},
      {"turn error goes to standard error after the open line is ended",
       [](StdoutFrontend& f, FakeClock&) {
         // Only the error line goes to standard error. The newline ending "partial" goes to
         // standard output, and no status line follows.
         f.on_output(core::output::ModelText{OpId{1}, "partial"});
         f.on_done(core::done::Error{"rate limited"});
       },
       "partial\n", "partial\n", "✗ error: rate limited\n", kRed + "✗ error: rate limited" + kReset + "\n"},
      {"session end with totals writes the footer",
       [](StdoutFrontend& f, FakeClock& clock) {
         // 250 ms of model time plus 1 s of tool time gives the footer's 1.25 s, and the tokens
         // come from the one model end. The footer's own line also ends the open "done" line.
         f.on_model_start(OpId{1}, core::ModelSelector::named("m"));
         clock.now += 250ms;
         f.on_model_end(OpId{1}, usage(100, 20));
         f.on_tool_start(OpId{2}, "t", Json::object());
         clock.now += 1s;
         f.on_tool_end(OpId{2}, "t", Json("ok"), false);
         f.on_output(core::output::ModelText{OpId{3}, "done"});
         f.on_session_end();
       },
       "● model [m] op:1\nstatus: model m op:1 · tools idle\n  ↳ 100 in / 20 out tokens · 0.25s\n" + idle_plain +
           "⚙ t {} op:2\nstatus: model idle · tools t op:2\n  ✓ t → ok\n    1.00s\n" + idle_plain +
           "done\nΣ 1.25s elapsed · 100 in / 20 out tokens\n",
       kCyan + "●" + kReset + " " + kDim + "model [m] op:1" + kReset + "\n" + kDim +
           "status: model m op:1 · tools idle" + kReset + "\n" + kGrey + "  ↳ 100 in / 20 out tokens · 0.25s" + kReset +
           "\n" + idle_color + kYellow + "⚙" + kReset + " " + kBold + "t" + kReset + " " + kDim + "{}" + kReset + " " +
           kGrey + "op:2" + kReset + "\n" + kDim + "status: model idle · tools t op:2" + kReset + "\n" + kGreen +
           "  ✓ t" + kReset + " " + kGrey + "→ ok" + kReset + "\n" + kGrey + "    1.00s" + kReset + "\n" + idle_color +
           "done\n" + kDim + "Σ 1.25s elapsed · 100 in / 20 out tokens" + kReset + "\n"},
      {"session end without totals writes nothing", [](StdoutFrontend& f, FakeClock&) { f.on_session_end(); }, "", ""},
  };
}

// Every case runs twice, once for each colour setting and each time in a fresh harness, and both
// streams are compared exactly.
TEST(StdoutFrontendTest, TranscriptOfEachCallbackWithAndWithoutColour) {
  for (const TranscriptCase& c : transcript_cases()) {
    for (const bool color : {false, true}) {
      SCOPED_TRACE(c.name + (color ? " (colour)" : " (plain)"));
      Harness h(color);
      c.act(h.frontend, h.clock);
      EXPECT_EQ(h.out.text(), color ? c.out_color : c.out_plain);
      EXPECT_EQ(h.err.text(), color ? c.err_color : c.err_plain);
    }
  }
}

// streaming() is true while a text or chunk line is open. It turns false once a callback writes a
// line of its own, here a cancel and then a permission.
TEST(StdoutFrontendTest, StreamingIsSetByOutputAndClearedByTheNextLine) {
  Harness h(false);
  h.frontend.on_output(core::output::ModelText{OpId{1}, "a"});
  EXPECT_TRUE(h.frontend.streaming());
  h.frontend.on_done(core::done::Cancelled{});
  EXPECT_FALSE(h.frontend.streaming());
  h.frontend.on_output(core::output::ToolChunk{OpId{2}, Json("c")});
  EXPECT_TRUE(h.frontend.streaming());
  h.frontend.on_permission("x", core::decision::Allow{});
  EXPECT_FALSE(h.frontend.streaming());
  // Each open line is ended by the newline that the next callback writes first.
  EXPECT_EQ(h.out.text(), "a\n⚠ cancelled\nc\n  ↳ allowed `x`\n");
}

// ---- the tool-end block ----

std::string numbered_lines(int count) {
  std::string text;
  // Produces "l1\n" up to "l<count>\n".
  for (int i = 1; i <= count; ++i) text += "l" + std::to_string(i) + "\n";
  return text;
}

// Short mode shows eight lines plus a note counting the hidden ones; full output shows every line.
// Object members are listed in key order, and a multi-line string value goes on the lines after
// its key with trailing empty lines dropped. Only the first line is cut to 160 characters plus an
// ellipsis.
TEST(StdoutFrontendTest, ToolEndBlockShortAndFull) {
  const std::string first_200(200, 'x');
  struct Case {
    std::string name;
    Json result;
    bool full_output;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ten lines, short: eight shown and two hidden", Json(numbered_lines(10)), false,
       "  ✓ t → l1\n    l2\n    l3\n    l4\n    l5\n    l6\n    l7\n    l8\n"
       "    … +2 lines (set ZORV_FULL_OUTPUT=1 to expand)\n"},
      {"ten lines, full", Json(numbered_lines(10)), true,
       "  ✓ t → l1\n    l2\n    l3\n    l4\n    l5\n    l6\n    l7\n    l8\n    l9\n    l10\n"},
      {"eight lines fit without a note", Json(numbered_lines(8)), false,
       "  ✓ t → l1\n    l2\n    l3\n    l4\n    l5\n    l6\n    l7\n    l8\n"},
      {"nine lines hide one", Json(numbered_lines(9)), false,
       "  ✓ t → l1\n    l2\n    l3\n    l4\n    l5\n    l6\n    l7\n    l8\n"
       "    … +1 lines (set ZORV_FULL_OUTPUT=1 to expand)\n"},
      {"object with a multi-line string member", Json{{"b", "x\ny\n\n"}, {"a", 1}}, false,
       "  ✓ t → a: 1\n    b:\n    x\n    y\n"},
      {"object members that are not strings are compact", Json{{"n", Json::array({1, 2})}, {"o", {{"k", nullptr}}}},
       false, "  ✓ t → n: [1,2]\n    o: {\"k\":null}\n"},
      {"array result in compact form", Json::array({"a", 1}), false, "  ✓ t → [\"a\",1]\n"},
      {"empty object", Json::object(), false, "  ✓ t → \n"},
      {"windows line ends", Json("one\r\ntwo\r\n"), false, "  ✓ t → one\n    two\n"},
      {"long first line is truncated, later lines are not", Json(first_200 + "\n" + first_200), false,
       "  ✓ t → " + std::string(160, 'x') + "…\n    " + first_200 + "\n"},
  };
  // Each case uses a plain, fresh harness, and the idle status line always follows the block.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(false, c.full_output);
    h.frontend.on_tool_end(OpId{1}, "t", c.result, false);
    EXPECT_EQ(h.out.text(), c.expected + "status: model idle · tools idle\n");
  }
}

// With colour, the result lines are grey and the hidden-lines note is dim. The true last argument
// makes the header red.
TEST(StdoutFrontendTest, ToolEndBlockNoteIsDimWithColour) {
  Harness h(true);
  h.frontend.on_tool_end(OpId{1}, "t", Json(numbered_lines(9)), true);
  const std::string text = h.out.text();
  EXPECT_NE(text.find(kRed + "  ✗ t" + kReset + " " + kGrey + "→ l1" + kReset + "\n"), std::string::npos);
  EXPECT_NE(text.find(kGrey + "    l8" + kReset + "\n" + kDim + "    … +1 lines (set ZORV_FULL_OUTPUT=1 to expand)" +
                      kReset + "\n"),
            std::string::npos);
}

// ---- the status line ----

TEST(StdoutFrontendTest, StatusTextListsRunningCallsSortedAsText) {
  Harness h(false);
  // With nothing running the status is the idle text.
  EXPECT_EQ(h.frontend.status_text(), "status: model idle · tools idle");
  h.frontend.on_tool_start(OpId{2}, "b", Json::object());
  // b op:2 was started first, yet a op:1 is listed first: entries are ordered by their text, not
  // by start order.
  h.frontend.on_tool_start(OpId{1}, "a", Json::object());
  EXPECT_EQ(h.frontend.status_text(), "status: model idle · tools a op:1, b op:2");
  h.frontend.on_tool_start(OpId{10}, "a", Json::object());
  h.frontend.on_model_start(OpId{9}, core::ModelSelector::named("docs"));
  // Sorted as strings, so op:10 comes before op:2.
  EXPECT_EQ(h.frontend.status_text(), "status: model docs op:9 · tools a op:1, a op:10, b op:2");
  // Ending one tool and the model removes only those entries.
  h.frontend.on_tool_end(OpId{1}, "a", Json("r"), false);
  h.frontend.on_model_end(OpId{9}, usage(0, 0));
  EXPECT_EQ(h.frontend.status_text(), "status: model idle · tools a op:10, b op:2");
}

// ---- calls that never report an end ----

TEST(StdoutFrontendTest, ANewModelCallReplacesOneThatNeverEnded) {
  Harness h(false);
  h.frontend.on_model_start(OpId{1}, core::ModelSelector::named("small"));
  h.clock.now += 3s;
  // Starting op 2 while op 1 never ended makes op 2 the model shown in the status.
  h.frontend.on_model_start(OpId{2}, core::ModelSelector::named("big"));
  EXPECT_EQ(h.frontend.status_text(), "status: model big op:2 · tools idle");
  h.clock.now += 1s;
  h.frontend.on_model_end(OpId{2}, usage(1, 1));
  EXPECT_EQ(h.frontend.status_text(), "status: model idle · tools idle");
  // Only the call that ended counts; the abandoned one adds no duration.
  EXPECT_DOUBLE_EQ(h.frontend.metrics().elapsed_secs, 1.0);
}

// For each way a turn can end, a model call and a tool left running are dropped. The status goes
// idle, their time is never added to the metrics, and there is no footer. Only the tail that each
// reason prints is added to standard output; the error case writes to standard error instead.
TEST(StdoutFrontendTest, EndOfTurnDropsCallsThatNeverEnded) {
  struct Case {
    std::string name;
    core::DoneReason reason;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"end turn", core::done::EndTurn{}, "status: model idle · tools idle\n"},
      {"cancelled", core::done::Cancelled{}, "⚠ cancelled\n"},
      {"error", core::done::Error{"boom"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(false);
    h.frontend.on_model_start(OpId{1}, core::ModelSelector::named("docs"));
    h.frontend.on_tool_start(OpId{2}, "slow", Json::object());
    h.clock.now += 5s;
    const std::string before = h.out.text();
    h.frontend.on_done(c.reason);
    EXPECT_EQ(h.frontend.status_text(), "status: model idle · tools idle");
    EXPECT_EQ(h.out.text(), before + c.tail);
    EXPECT_EQ(h.frontend.metrics().elapsed_secs, 0.0);
    EXPECT_EQ(h.frontend.metrics().footer(), std::nullopt);
  }
}

// A tool that ends after its turn has closed is still shown with its result, because the start was
// dropped at the end of the turn. It has no duration line and adds nothing to the elapsed time.
TEST(StdoutFrontendTest, AToolEndingAfterItsTurnIsShownWithoutDuration) {
  Harness h(false);
  h.frontend.on_tool_start(OpId{4}, "background", Json::object());
  h.frontend.on_done(core::done::Error{"model failed"});
  h.clock.now += 2s;
  const std::string before = h.out.text();
  h.frontend.on_tool_end(OpId{4}, "background", Json("finished"), false);
  EXPECT_EQ(h.out.text(), before + "  ✓ background → finished\nstatus: model idle · tools idle\n");
  EXPECT_EQ(h.frontend.metrics().elapsed_secs, 0.0);
  EXPECT_EQ(h.err.text(), "✗ error: model failed\n");
}

// ---- metrics and footer ----

TEST(MetricsTest, AddModelCountsTokensAndOnlyNumericFiniteCosts) {
  struct Case {
    std::string name;
    Json extra;
    bool saw_cost;
    double cost;
  };
  // Both calls share the same extra, so the expected cost is twice one cost. Only a finite number
  // under "cost" counts, and zero still sets saw_cost.
  const std::vector<Case> cases = {
      {"reported cost", cost_extra(0.25), true, 0.25},
      {"zero cost is still a cost", cost_extra(0.0), true, 0.0},
      {"integer cost", Json{{"cost", 2}}, true, 2.0},
      {"no extra", Json(), false, 0.0},
      {"cost written as null", Json{{"cost", nullptr}, {"cost_source", "router"}}, false, 0.0},
      {"cost written as a string", Json{{"cost", "0.1"}}, false, 0.0},
      {"extra that is not an object", Json::array({1}), false, 0.0},
      {"not finite", Json{{"cost", std::numeric_limits<double>::quiet_NaN()}}, false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m;
    // The expected totals are 3 + 10 input tokens, 4 + 20 output tokens and 0.5 + 0.25 seconds.
    m.add_model(usage(3, 4, c.extra), 0.5);
    m.add_model(usage(10, 20, c.extra), 0.25);
    EXPECT_EQ(m.input_tokens, 13u);
    EXPECT_EQ(m.output_tokens, 24u);
    EXPECT_DOUBLE_EQ(m.elapsed_secs, 0.75);
    EXPECT_EQ(m.saw_cost, c.saw_cost);
    EXPECT_DOUBLE_EQ(m.cost, 2 * c.cost);
  }
}

TEST(MetricsTest, Footer) {
  struct Case {
    std::string name;
    Metrics metrics;
    std::optional<std::string> expected;
  };
  // Metrics fields are elapsed seconds, input tokens, output tokens, cost and saw_cost, in that
  // order. There is no footer at 0.01 s or less with no tokens and no cost seen. Any token or a
  // seen cost brings the footer back, with "0.00s". The cost part follows fmt_cost, so 0.0042 gets
  // six decimals and 1.23456 gets four.
  const std::vector<Case> cases = {
      {"nothing measured", Metrics{}, std::nullopt},
      {"at most 0.01 seconds", Metrics{0.01, 0, 0, 0.0, false}, std::nullopt},
      {"duration only", Metrics{0.02, 0, 0, 0.0, false}, "Σ 0.02s elapsed"},
      {"tokens without duration", Metrics{0.0, 0, 5, 0.0, false}, "Σ 0.00s elapsed · 0 in / 5 out tokens"},
      {"a zero cost seen", Metrics{0.0, 0, 0, 0.0, true}, "Σ 0.00s elapsed · $0.0000"},
      {"everything, small cost", Metrics{12.346, 1200, 340, 0.0042, true},
       "Σ 12.35s elapsed · 1200 in / 340 out tokens · $0.004200"},
      {"everything, larger cost", Metrics{3.0, 1, 2, 1.23456, true}, "Σ 3.00s elapsed · 1 in / 2 out tokens · $1.2346"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.metrics.footer(), c.expected);
  }
}

TEST(StdoutFrontendTest, FooterWithCostFromModelCalls) {
  Harness h(true);
  // Costs add up whatever their source: 0.0075 + 0.5 = 0.5075, printed with four decimals because
  // it is at least 0.01. No call was started, so the elapsed time stays 0.00 s.
  h.frontend.on_model_end(OpId{1}, usage(1000, 500, cost_extra(0.0075)));
  h.frontend.on_model_end(OpId{2}, usage(0, 0, Json{{"cost", 0.5}, {"cost_source", "estimated"}}));
  const std::string before = h.out.text();
  h.frontend.on_session_end();
  EXPECT_EQ(h.out.text(), before + kDim + "Σ 0.00s elapsed · 1000 in / 500 out tokens · $0.5075" + kReset + "\n");
}

// ---- supporting texts ----

TEST(StdoutFrontendTextTest, FmtCostAndElapsed) {
  // Costs of 0.01 and above get four decimals and smaller ones get six. 0.0099999 is below 0.01,
  // so it is printed with six decimals as "$0.010000". -0.002 is below 0.01 as well.
  const std::vector<std::pair<double, std::string>> costs = {
      {0.0, "$0.0000"},         {0.001234, "$0.001234"}, {0.5, "$0.5000"},       {0.01, "$0.0100"},
      {0.0099999, "$0.010000"}, {-0.002, "$-0.002000"},  {12.34567, "$12.3457"},
  };
  for (const auto& [cost, text] : costs) EXPECT_EQ(terminal::fmt_cost(cost), text) << cost;
  // Elapsed time always has two decimals and is never split into minutes, so 61.5 s stays
  // "61.50s".
  EXPECT_EQ(terminal::fmt_elapsed(0.0), "0.00s");
  EXPECT_EQ(terminal::fmt_elapsed(1.234), "1.23s");
  EXPECT_EQ(terminal::fmt_elapsed(61.5), "61.50s");
}

TEST(StdoutFrontendTextTest, Truncate) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::string e_acute = "\xc3\xa9";
  // max counts characters, not bytes. Four e_acute strings cut at 3 keep three plus an ellipsis,
  // while exactly three stay whole. Each line break, \n or \r\n, becomes one space. A max of 0
  // gives just the ellipsis, and empty text stays empty.
  const std::vector<Case> cases = {
      {"short", 160, "short"},
      {std::string(160, 'a'), 160, std::string(160, 'a')},
      {std::string(200, 'a'), 160, std::string(160, 'a') + "…"},
      {"a\nb\r\nc", 160, "a b c"},
      {e_acute + e_acute + e_acute + e_acute, 3, e_acute + e_acute + e_acute + "…"},
      {e_acute + e_acute + e_acute, 3, e_acute + e_acute + e_acute},
      {"\xff\xfe"
       "ab",
       3,
       "\xff\xfe"
       "a…"},
      {"abc", 0, "…"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal::truncate(c.text, c.max), c.expected) << c.text;
  }
  EXPECT_EQ(terminal::arrow("first"), "→ first");
}

TEST(StdoutFrontendTextTest, RenderResult) {
  // Strings print as they are, trailing newline included. Objects become key: value lines in key
  // order, with a multi-line string value on the lines after "key:" and its trailing newlines
  // dropped. An empty object gives empty text, and other values print as compact JSON.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("text\nwith lines\n"), "text\nwith lines\n"},
      {Json{{"b", "x\ny\n"}, {"a", 1}}, "a: 1\nb:\nx\ny"},
      {Json{{"name", "single"}, {"ok", true}}, "name: single\nok: true"},
      {Json{{"z", "last\n\n"}}, "z:\nlast"},
      {Json::object(), ""},
      {Json(42), "42"},
      {Json(nullptr), "null"},
      {Json::array({Json{{"k", "v"}}}), "[{\"k\":\"v\"}]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(terminal::render_result(value), text) << value.dump();
}

// ---- configuration from the environment ----

TEST(StdoutFrontendEnvTest, EnvTruthy) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  // Whitespace around the value is ignored. Unset, empty, 0, and no or false in any case are
  // false, while "off", "00" and "nope" count as true.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},     {"  \t ", false}, {" No ", false}, {"NO", false},
      {"False", false},      {"0", false},    {"yes", true},    {"2", true},     {" 1 ", true},
      {"off", true},         {"\xff", false}, {"00", true},     {"nope", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    // A fresh ScopedEnv for each case, restored when the iteration ends.
    ScopedEnv env("ZORV_TEST_TRUTHY", c.value);
    EXPECT_EQ(terminal::env_truthy("ZORV_TEST_TRUTHY"), c.expected);
  }
}

TEST(StdoutFrontendEnvTest, NoColorSetInAnyWayTurnsColourOff) {
  struct Case {
    std::optional<std::string> no_color;
    bool is_terminal;
    bool expected;
  };
  // Colour needs a terminal and NO_COLOR unset. NO_COLOR set to any value, even empty or "0",
  // turns colour off.
  const std::vector<Case> cases = {
      {std::nullopt, true, true},   {"", true, false},  {"1", true, false}, {"0", true, false},
      {std::nullopt, false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.no_color ? "NO_COLOR=\"" + *c.no_color + "\"" : std::string("NO_COLOR unset")) +
                 (c.is_terminal ? " on a terminal" : " redirected"));
    ScopedEnv env("NO_COLOR", c.no_color);
    EXPECT_EQ(terminal::wants_color(c.is_terminal), c.expected);
  }
}

// The default constructor reads ZORV_FULL_OUTPUT by the truthy rule, and NO_COLOR. It starts with
// nothing streaming, an idle status and no footer.
TEST(StdoutFrontendEnvTest, DefaultFrontendReadsTheEnvironment) {
  {
    ScopedEnv full("ZORV_FULL_OUTPUT", " YES ");
    ScopedEnv no_color("NO_COLOR", "");
    // Built inside the scope, so both variables are set when it reads them.
    const StdoutFrontend frontend;
    EXPECT_TRUE(frontend.full_output());
    EXPECT_FALSE(frontend.color());
    EXPECT_FALSE(frontend.streaming());
    EXPECT_EQ(frontend.status_text(), "status: model idle · tools idle");
    EXPECT_EQ(frontend.metrics().footer(), std::nullopt);
  }
  {
    ScopedEnv full("ZORV_FULL_OUTPUT", " no ");
    EXPECT_FALSE(StdoutFrontend().full_output());
  }
  {
    ScopedEnv full("ZORV_FULL_OUTPUT", std::nullopt);
    EXPECT_FALSE(StdoutFrontend().full_output());
  }
}

}  // namespace
}  // namespace zorv::host
