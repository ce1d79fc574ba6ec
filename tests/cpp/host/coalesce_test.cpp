// The coalescer joins streamed text of one operation and kind into whole runs.
#include <gtest/gtest.h>

#include "host/display/coalesce.hpp"

namespace zorv::host {
namespace {

using core::OpId;
using core::OutputEvent;
namespace output = core::output;

using Outputs = std::vector<OutputEvent>;

// Three non-empty pieces of one operation and one kind release nothing as they are pushed. Flush
// hands back a single event whose text is "Hel" + "lo, " + "world" = "Hello, world". The second
// flush comes back empty because the first one emptied the held run.
TEST(Coalescer, JoinsPiecesOfOneOperationUntilFlushed) {
  Coalescer coalescer;
  for (const char* piece : {"Hel", "lo, ", "world"})
    EXPECT_TRUE(coalescer.push(output::ModelText{OpId{1}, piece}).empty());
  EXPECT_EQ(coalescer.flush(), (Outputs{output::ModelText{OpId{1}, "Hello, world"}}));
  EXPECT_TRUE(coalescer.flush().empty());
}

TEST(Coalescer, ReleasesHeldTextWhenSomethingElseArrives) {
  struct Case {
    const char* name;
    OutputEvent second;
    Outputs released;
  };
  // Every case first holds text "a" of op 1 and then pushes something else. The held text always
  // comes out first. A notice, tool start or tool chunk comes out right behind it, while new text
  // or reasoning is kept back as the start of a new run.
  const std::vector<Case> cases{
      {"another operation's text", output::ModelText{OpId{2}, "b"}, {output::ModelText{OpId{1}, "a"}}},
      {"reasoning of the same operation", output::ModelReasoning{OpId{1}, "b"}, {output::ModelText{OpId{1}, "a"}}},
      {"a notice", output::Notice{"note"}, {output::ModelText{OpId{1}, "a"}, output::Notice{"note"}}},
      {"a tool call start",
       output::ToolCallStarted{OpId{1}, "c1", "docs_read"},
       {output::ModelText{OpId{1}, "a"}, output::ToolCallStarted{OpId{1}, "c1", "docs_read"}}},
      {"a tool chunk",
       output::ToolChunk{OpId{3}, Json(1)},
       {output::ModelText{OpId{1}, "a"}, output::ToolChunk{OpId{3}, Json(1)}}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh coalescer, so text held by one case cannot show up in the next.
    Coalescer coalescer;
    coalescer.push(output::ModelText{OpId{1}, "a"});
    EXPECT_EQ(coalescer.push(c.second), c.released) << c.name;
  }
}

TEST(Coalescer, ReasoningComesOutAsReasoning) {
  Coalescer coalescer;
  coalescer.push(output::ModelReasoning{OpId{4}, "think"});
  coalescer.push(output::ModelReasoning{OpId{4}, "ing"});
  // Reasoning pieces join the same way text does: "think" + "ing" = "thinking". Text of the same
  // op releases that reasoning and is then held itself until the flush.
  EXPECT_EQ(coalescer.push(output::ModelText{OpId{4}, "answer"}),
            (Outputs{output::ModelReasoning{OpId{4}, "thinking"}}));
  EXPECT_EQ(coalescer.flush(), (Outputs{output::ModelText{OpId{4}, "answer"}}));
}

TEST(Coalescer, EmptyTextReleasesNothing) {
  Coalescer coalescer;
  // Empty pieces leave nothing held. So the flush is empty and the later notice comes out alone,
  // with no empty text ahead of it.
  coalescer.push(output::ModelText{OpId{1}, ""});
  coalescer.push(output::ModelText{OpId{1}, ""});
  EXPECT_TRUE(coalescer.flush().empty());
  EXPECT_EQ(coalescer.push(output::Notice{"n"}), (Outputs{output::Notice{"n"}}));
}

}  // namespace
}  // namespace zorv::host
