// The trace file: its exact form, the atomic save and its failures, and reading it back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/policy/document.hpp"
#include "random_conversation.hpp"
#include "replay/trace.hpp"
#include "replay/trace_read.hpp"
#include "temp_dir.hpp"

namespace zorv::replay {
namespace {

namespace fs = std::filesystem;
using core::Event;
using core::LogEntry;
using zorv::testing::TempDir;

// Runs the test body in another working directory and restores the old one afterwards.
class WorkingDirectory {
 public:
  // The current directory is stored before it is changed, and the destructor restores it even when
  // a gtest ASSERT returns early. Copying is deleted so that the restore happens only once.
  explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }
  ~WorkingDirectory() { fs::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path previous_;
};

// The file is read in binary mode, so no newline translation can affect the byte-exact comparisons
// with saved_bytes.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists only the entries directly in the directory, without recursion. Comparing this set with
// {"trace.json"} shows that no temporary file was left beside the target.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// Two events (a tick at 5 and an abort) and one plan entry, with no creation time and no policy.
// Its exact saved text is kSmallBody followed by "\n}".
Trace small_trace() {
  return Trace({core::event::Tick{core::Timestamp{5}}, core::event::UserAbort{}},
               {LogEntry{core::Seq{0}, core::Timestamp{5}, core::record::Plan{"p", 1}}}, std::nullopt);
}

std::string saved_bytes(const Trace& trace) {
  auto bytes = trace.to_json();
  if (!bytes) throw std::runtime_error(bytes.error().message());
  return *bytes;
}

// The saved text of small_trace up to the end of the blobs member, without the closing brace, so
// cases can append either "\n}" or a policy member. Tick is written as an object, while UserAbort,
// which has no fields, is a bare string.
constexpr const char* kSmallBody = R"({
  "meta": {
    "codename": "zorv-trace",
    "format_version": 1,
    "created_at": null
  },
  "events": [
    {
      "Tick": {
        "now": 5
      }
    },
    "UserAbort"
  ],
  "log": [
    {
      "seq": 0,
      "at": 5,
      "record": {
        "Plan": {
          "text": "p",
          "est_tokens": 1
        }
      }
    }
  ],
  "blobs": {
    "refs": []
  })";

// The output must match byte for byte. A missing policy writes no key at all, while a null policy
// writes "policy": null. Policy object keys are sorted at every depth: {"z","a":{"y","b"}} is
// written as a, z and b, y. A blob ref is written as hash, len and media. There is no newline
// after the closing brace.
TEST(TraceFile, ExactForm) {
  Trace with_blob = Trace({}, {}, 1700000000000);
  with_blob.blobs.refs.push_back(BlobRef{"sha256:ab", 12, "text/plain"});
  struct FormCase {
    const char* label;
    Trace trace;
    std::string expected;
  };
  const std::vector<FormCase> cases = {
      {"no policy key at all", small_trace(), std::string(kSmallBody) + "\n}"},
      {"a null policy is written", small_trace().with_policy(Json()),
       std::string(kSmallBody) + ",\n  \"policy\": null\n}"},
      {"policy members sorted by key", small_trace().with_policy(Json::parse(R"({"z": [1], "a": {"y": 2, "b": 1}})")),
       std::string(kSmallBody) + ",\n  \"policy\": {\n    \"a\": {\n      \"b\": 1,\n      \"y\": 2\n    },\n    "
                                 "\"z\": [\n      1\n    ]\n  }\n}"},
      {"created time, empty lists, a blob", with_blob,
       "{\n  \"meta\": {\n    \"codename\": \"zorv-trace\",\n    \"format_version\": 1,\n    \"created_at\": "
       "1700000000000\n  },\n"
       "  \"events\": [],\n  \"log\": [],\n  \"blobs\": {\n    \"refs\": [\n      {\n        \"hash\": \"sha256:ab\",\n"
       "        \"len\": 12,\n        \"media\": \"text/plain\"\n      }\n    ]\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = c.trace.to_json();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ(*bytes, c.expected);
  }
}

// The constructor's third argument becomes created_at. with_policy returns a changed copy, which
// the final check confirms.
TEST(TraceFile, NewTraceDefaults) {
  const Trace trace({}, {}, 42);
  EXPECT_EQ(trace.meta.codename, "zorv-trace");
  EXPECT_EQ(trace.meta.format_version, 1u);
  EXPECT_EQ(trace.meta.created_at, 42u);
  EXPECT_TRUE(trace.blobs.refs.empty());
  EXPECT_FALSE(trace.policy.has_value());
  const Trace with_policy = trace.with_policy(Json{{"base", 1}});
  EXPECT_EQ(with_policy.policy, Json({{"base", 1}}));
  EXPECT_FALSE(trace.policy.has_value()) << "with_policy on a copy leaves the original alone";
}

// Each error kind has its own message prefix. Converting to Error gives a chain of one message,
// and a failed TraceResult<void> converts to a Result<void> that keeps the same message.
TEST(TraceError, MessagesAndConversion) {
  struct MessageCase {
    TraceError error;
    const char* message;
  };
  const std::vector<MessageCase> cases = {
      {TraceError::io(std::make_error_code(std::errc::permission_denied)), "trace IO error: Permission denied"},
      {TraceError::io("engine is not recording; checkpoint requires .record()"),
       "trace IO error: engine is not recording; checkpoint requires .record()"},
      {TraceError::json("expected an object"), "trace (de)serialization error: expected an object"},
      {trace_error::UnsupportedVersion{2, 1}, "unsupported trace format version 2 (this build supports up to 1)"},
      {trace_error::BlobNotFound{"sha256:ff"}, "blob not found in store: sha256:ff"},
      {trace_error::ReplayMismatch{12, 10}, "replay mismatch: recorded log has 12 entries, reconstruction has 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    const Error converted = c.error;
    EXPECT_EQ(converted.chain(), std::vector<std::string>{c.message});
  }
  const TraceResult<void> failed = std::unexpected(TraceError::json("x"));
  const Result<void> as_result = failed;
  EXPECT_EQ(as_result.error().message(), "trace (de)serialization error: x");
}

// The temporary name is "." + file name + "." + pid + ".tmp" in the target's directory; for
// example, "a/b/trace.json" with pid 4242 becomes "a/b/.trace.json.4242.tmp". An empty final
// component, or one that is not valid UTF-8, falls back to the name "trace.json".
TEST(TraceSave, TemporaryNameBesideTheTarget) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/trace.json", "a/b/.trace.json.4242.tmp"},
      {"trace.json", ".trace.json.4242.tmp"},
      {"/var/run/x.json", "/var/run/.x.json.4242.tmp"},
      {"a/r\u00e9sum\u00e9.json", "a/.r\u00e9sum\u00e9.json.4242.tmp"},
      {"a/b/", "a/b/.trace.json.4242.tmp"},              // no final component
      {"a/bad\xff.json", "a/.trace.json.4242.tmp"},      // not UTF-8
      {"a/over\xc0\xaflong", "a/.trace.json.4242.tmp"},  // overlong encoding of '/'
      {"a/\xed\xa0\x80", "a/.trace.json.4242.tmp"},      // a surrogate
      {"a/cut\xe2\x82", "a/.trace.json.4242.tmp"},       // truncated sequence
  };
  for (const auto& [target, expected] : cases) {
    // The pid is passed in, so the expected names do not depend on the process running the test.
    EXPECT_EQ(temporary_path(target, 4242), fs::path(expected)) << target;
  }
}

// Both missing directories, a and b, are created. Afterwards b holds only the target, so the
// temporary file was renamed away.
TEST(TraceSave, CreatesMissingDirectoriesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "trace.json";
  const Trace trace = small_trace();
  ASSERT_TRUE(trace.save_atomic(target).has_value());
  EXPECT_EQ(read_text(target), saved_bytes(trace));
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"trace.json"});
}

TEST(TraceSave, BareFileNameSavesIntoTheWorkingDirectory) {
  TempDir dir;
  // The bare name has no parent directory, so the file and its temporary must both be placed in
  // the working directory set here.
  WorkingDirectory cwd(dir.path());
  const Trace trace = small_trace().with_policy(Json());
  ASSERT_TRUE(trace.save_atomic("trace.json").has_value());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"trace.json"});
  EXPECT_EQ(read_text(dir.path() / "trace.json"), saved_bytes(trace));
}

TEST(TraceSave, ReplacesAnEarlierFile) {
  TempDir dir;
  const fs::path target = dir.path() / "trace.json";
  // A second save over an existing file must fully replace it and leave no second file behind.
  ASSERT_TRUE(small_trace().save_atomic(target).has_value());
  const Trace second = Trace({}, {}, 7);
  ASSERT_TRUE(second.save_atomic(target).has_value());
  EXPECT_EQ(read_text(target), saved_bytes(second));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"trace.json"});
}

TEST(TraceSave, FailedRenameKeepsThePreviousFileAndRemovesTheTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "trace.json";
  const Trace first = small_trace();
  ASSERT_TRUE(first.save_atomic(target).has_value());

  const Trace second = Trace({}, {}, 99);
  fs::path renamed_from;
  std::string temporary_content;
  // The callback runs while the temporary still exists, so it captures the source path and reads
  // the complete new content. It then reports permission_denied in place of renaming.
  auto failing_rename = [&](const fs::path& from, const fs::path& to) {
    renamed_from = from;
    temporary_content = read_text(from);
    EXPECT_EQ(to, target);
    return std::make_error_code(std::errc::permission_denied);
  };
  auto saved = second.save_atomic_with(target, failing_rename);

  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(std::holds_alternative<trace_error::Io>(saved.error().kind()));
  EXPECT_EQ(saved.error().message(), "trace IO error: Permission denied");
  // The new bytes were complete in the temporary file, beside the target, before the rename.
  EXPECT_EQ(renamed_from, dir.path() / (".trace.json." + std::to_string(::getpid()) + ".tmp"));
  EXPECT_EQ(temporary_content, saved_bytes(second));
  // After the failed rename, the earlier file is unchanged and the temporary is gone.
  EXPECT_EQ(read_text(target), saved_bytes(first));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"trace.json"});
}

TEST(TraceSave, FailedWriteKeepsThePreviousFileAndLeavesNoPartialFile) {
  TempDir dir;
  const fs::path target = dir.path() / "trace.json";
  const Trace first = small_trace();
  ASSERT_TRUE(first.save_atomic(target).has_value());

  // Files of this process may not grow past 64 bytes for a moment: the write fails part way.
  rlimit previous{};
  // The current file-size limit is saved so that it can be put back once the save has run.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // A write past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. While it is
  // ignored, the write fails with EFBIG instead, reported as "File too large".
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Even an empty trace serializes to more than 64 bytes, so the write into the temporary fails
  // partway through.
  auto saved = Trace({}, {}, 99).save_atomic(target);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "trace IO error: File too large");
  EXPECT_EQ(read_text(target), saved_bytes(first));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"trace.json"});
}

TEST(TraceSave, TargetThatIsADirectoryIsAnIoError) {
  TempDir dir;
  fs::create_directories(dir.path() / "runs" / "keep");
  // The target is an existing directory. The save must fail as an IO error and must not create,
  // remove or replace anything in either directory.
  auto saved = small_trace().save_atomic(dir.path() / "runs");
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(std::holds_alternative<trace_error::Io>(saved.error().kind()));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"runs"});
  EXPECT_EQ(names_in(dir.path() / "runs"), std::set<std::string>{"keep"});
}

TEST(TraceSave, DirectoryThatCannotBeCreatedIsAnIoError) {
  TempDir dir;
  // The temporary ofstream writes and closes at the end of this statement, leaving a plain file
  // where a directory would be needed.
  std::ofstream(dir.path() / "blocker") << "a file, not a directory";
  auto saved = small_trace().save_atomic(dir.path() / "blocker" / "sub" / "trace.json");
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(std::holds_alternative<trace_error::Io>(saved.error().kind()));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"blocker"});
}

TEST(TraceRead, BigRandomTraceRoundTrips) {
  const auto conversation = core::testing::run_random_conversation(7, 1500);
  Trace trace = Trace(conversation.events, conversation.log, 1700000000000)
                    .with_policy(to_dynamic(core::write_json(core::testing::conversation_policy())));
  // A blob length of 2^40 does not fit in 32 bits, so the round trip shows that the len field
  // keeps its full 64-bit value.
  trace.blobs.refs.push_back(BlobRef{"sha256:0123", 1ULL << 40, "application/octet-stream"});

  const std::string bytes = saved_bytes(trace);
  auto back = read_trace(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->meta, trace.meta);
  EXPECT_EQ(back->events, trace.events);
  EXPECT_EQ(back->log, trace.log);
  EXPECT_EQ(back->blobs, trace.blobs);
  EXPECT_EQ(back->policy, trace.policy);
  // Saving the trace that was read back gives the same bytes, so reading followed by writing loses
  // nothing.
  EXPECT_EQ(saved_bytes(*back), bytes);
}

TEST(TraceRead, PolicyAbsentNullOrPresentIsKept) {
  // An absent policy, a null policy and an object policy must each read back as itself, and not as
  // one of the others.
  for (const Trace& trace :
       {small_trace(), small_trace().with_policy(Json()), small_trace().with_policy(Json{{"a", 1}})}) {
    auto back = read_trace(saved_bytes(trace));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, trace);
  }
}

// The small trace's text with pieces replaced.
std::string edited(const std::vector<std::pair<std::string, std::string>>& edits) {
  // Each edit replaces the first occurrence in the text produced by the edits before it. Text that
  // is not found throws, so a case cannot silently test an unedited file.
  std::string text = saved_bytes(small_trace());
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("nothing to edit: " + from);
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string edited(const std::string& from, const std::string& to) { return edited({{from, to}}); }

TEST(TraceRead, RejectsWhatItCannotRead) {
  struct RejectCase {
    const char* label;
    std::string text;
    std::string message;
  };
  // Every malformed-input message starts with this prefix. What follows nests from the outer type
  // inward, for example Trace, then member "meta", then TraceMeta, then the failing member.
  const std::string malformed = "trace (de)serialization error: ";
  // A newer format version is reported even when the file also holds an event this build cannot
  // read, so the version is checked before the events are decoded.
  const std::vector<RejectCase> cases = {
      {"newer format version", edited("\"format_version\": 1", "\"format_version\": 2"),
       "unsupported trace format version 2 (this build supports up to 1)"},
      {"newer version with events this build cannot read",
       edited({{"\"format_version\": 1", "\"format_version\": 9"}, {"\"UserAbort\"", "\"Teleport\""}}),
       "unsupported trace format version 9 (this build supports up to 1)"},
      {"foreign codename", edited("zorv-trace", "other-trace"),
       malformed + R"(Trace: invalid member "meta": TraceMeta: codename "other-trace" is not "zorv-trace")"},
      // The meta member is checked in order: a later member's fault does not hide a foreign codename, and a newer
      // version is refused before its other members are read.
      {"foreign codename and a creation time as text",
       edited({{"zorv-trace", "other-trace"}, {"\"created_at\": null", "\"created_at\": \"now\""}}),
       malformed + R"(Trace: invalid member "meta": TraceMeta: codename "other-trace" is not "zorv-trace")"},
      {"newer version with a creation time as text",
       edited(
           {{"\"format_version\": 1", "\"format_version\": 3"}, {"\"created_at\": null", "\"created_at\": \"now\""}}),
       "unsupported trace format version 3 (this build supports up to 1)"},
      {"creation time as text", edited("\"created_at\": null", "\"created_at\": \"now\""),
       malformed +
           R"(Trace: invalid member "meta": TraceMeta: invalid member "created_at": expected an unsigned integer)"},
      {"blob without a length", edited("\"refs\": []", R"("refs": [{"hash": "h", "media": "text/plain"}])"),
       malformed +
           R"(Trace: invalid member "blobs": BlobManifest: invalid member "refs": element 0: BlobRef: missing member "len")"},
      {"version as text", edited("\"format_version\": 1", "\"format_version\": \"1\""),
       malformed +
           R"(Trace: invalid member "meta": TraceMeta: invalid member "format_version": expected an unsigned integer)"},
      {"unknown event", edited("\"UserAbort\"", "\"Teleport\""),
       malformed + R"(Trace: invalid member "events": event 1: Event: unknown variant "Teleport")"},
      {"bad log entry", edited("\"seq\": 0", "\"seq\": \"zero\""),
       malformed +
           R"(Trace: invalid member "log": log entry 0: LogEntry: invalid member "seq": expected an unsigned integer)"},
      {"no blobs", edited(",\n  \"blobs\": {\n    \"refs\": []\n  }", ""),
       malformed + R"(Trace: missing member "blobs")"},
      {"no meta", R"({"events": [], "log": [], "blobs": {"refs": []}})", malformed + R"(Trace: missing member "meta")"},
      {"array form with a wrong meta", "[1, 2]",
       malformed + R"(Trace: invalid member "meta": TraceMeta: expected an object)"},
      {"a number", "17", malformed + "Trace: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto trace = read_trace(c.text);
    ASSERT_FALSE(trace.has_value());
    EXPECT_EQ(trace.error().message(), c.message);
  }

  // Truncated text fails inside the JSON parser, and the parser's own parse_error text follows the
  // prefix.
  auto not_json = read_trace("{\"meta\": ");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().message().starts_with(malformed + "[json.exception.parse_error"))
      << not_json.error().message();

  // A number too large for a double is JSON that cannot be read, not a crash (found by fuzzing).
  auto huge = read_trace(edited("\"format_version\": 1", "\"format_version\": 1e9999"));
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().message().starts_with(malformed + "[json.exception.out_of_range")) << huge.error().message();
}

// load_trace reads a file written by save_atomic back to an equal trace. A missing file's message
// contains its path followed by the system error text.
TEST(TraceRead, LoadsSavedFilesAndNamesMissingOnes) {
  TempDir dir;
  const fs::path target = dir.path() / "run" / "trace.json";
  const Trace trace = small_trace().with_policy(Json{{"k", "v"}});
  ASSERT_TRUE(trace.save_atomic(target).has_value());
  auto loaded = load_trace(target);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, trace);

  auto missing = load_trace(dir.path() / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "trace IO error: " + (dir.path() / "absent.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace zorv::replay
