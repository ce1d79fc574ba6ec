// docs_search side by side with ripgrep on a tree the size of a large documentation set: about
// 200 MB of Markdown in 4,000 files, with a rare and a common word. Measures, in one run:
//
//   docs_search for the rare word (the whole tree is searched)   and   rg -j1 -i -F for it
//   the same on the default number of threads of each               (rg -i -F)
//   the line-by-line search that docs_search had before, for the rare word
//   docs_search for the common word with max_matches 50 (stops at the cap)
//   docs_outline over the tree (its default limits, and its largest ones)
//
// and prints the ratio of the two searches at the end. The tree is made under the system's
// temporary directory and removed afterwards; with ZORV_SEARCH_BENCH_TREE=DIR it is made in DIR
// (if DIR does not hold it yet) and kept, so later runs skip making it. Every file is read once
// before the measurements, so the page cache holds the tree. Repetitions of the benchmarks are
// interleaved in random order (Google Benchmark's --benchmark_enable_random_interleaving) so that
// other load on the machine falls on both sides alike; the summary uses the fastest repetition
// and the median.
//
//   docs_search_bench [--benchmark_repetitions=N (default 5)] [other Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "search_reference.hpp"  // the line-by-line search it replaced, from the tests
#include "tools/confinement/docs_root.hpp"
#include "tools/outline/body.hpp"
#include "tools/search/body.hpp"
#include "tools/search/files.hpp"

// Passed to posix_spawnp, so each spawned program runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using zorv::Json;
using zorv::docs::DocsRoot;

// 16 sections × 5 topics × 50 files gives 4,000 documents. At about 50,000 bytes each, that makes
// about 200 MB.
constexpr int kSections = 16;
constexpr int kTopicsPerSection = 5;
constexpr int kFilesPerTopic = 50;  // 4,000 files
constexpr std::size_t kMeanFileBytes = 50'000;
// It appears in documents 700, 1900, 3100 and 3999. Number 1900 spells it in capitals, so only a
// case-insensitive search finds all four.
constexpr const char* kRareWord = "idempotent";       // in four files
constexpr const char* kCommonWord = "configuration";  // in about one line of five
// make_tree writes this empty file last, so its presence means a tree was completed in the
// directory.
constexpr const char* kStamp = ".zorv-search-bench-tree-1";

// splitmix64: the same tree on every machine.
class Random {
 public:
  // The same seed always gives the same sequence. make_tree seeds with 17, so every run makes
  // identical documents.
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The result is in [0, bound). Every call passes a positive bound, so the remainder never
  // divides by zero.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

// Repeated entries weight the draw. "the" is listed three times, so it is picked three times as
// often as a word listed once. Capitalised forms such as "Server" are separate entries.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words{
      "the",      "the",       "the",         "a",        "a",          "to",        "to",      "of",       "of",
      "and",      "and",       "in",          "is",       "is",         "for",       "with",    "that",     "this",
      "it",       "on",        "be",          "by",       "as",         "are",       "or",      "can",      "when",
      "from",     "you",       "your",        "not",      "if",         "an",        "each",    "which",    "server",
      "client",   "request",   "response",    "file",     "files",      "path",      "value",   "values",   "default",
      "option",   "options",   "returns",     "error",    "errors",     "set",       "data",    "cache",    "user",
      "users",    "token",     "tokens",      "build",    "install",    "command",   "line",    "key",      "keys",
      "port",     "host",      "timeout",     "retry",    "connection", "session",   "message", "messages", "field",
      "fields",   "type",      "types",       "string",   "number",     "list",      "object",  "array",    "method",
      "function", "module",    "package",     "version",  "release",    "endpoint",  "header",  "headers",  "body",
      "status",   "code",      "log",         "logs",     "level",      "mode",      "run",     "runs",     "started",
      "stopped",  "process",   "thread",      "worker",   "queue",      "event",     "events",  "handler",  "callback",
      "document", "documents", "section",     "example",  "examples",   "see",       "also",    "note",     "warning",
      "setting",  "settings",  "environment", "variable", "variables",  "directory", "root",    "read",     "write",
      "open",     "close",     "start",       "stop",     "limit",      "limits",    "size",    "bytes",    "memory",
      "disk",     "network",   "address",     "name",     "names",      "id",        "index",   "query",    "search",
      "result",   "results",   "match",       "matches",  "first",      "last",      "next",    "new",      "old",
      "only",     "every",     "all",         "any",      "none",       "true",      "false",   "null",     "enabled",
      "disabled", "allowed",   "required",    "optional", "supported",  "Server",    "Client",  "The",      "This",
      "When",     "Use",       "Set",         "HTTP",     "JSON",       "API",       "TLS",     "URL",      "CLI"};
  return words;
}

// Words are joined by single spaces, with no trailing space or punctuation. Each word is the
// common word with chance 1/60. Paragraph lines hold 8 to 16 words, about 12 on average, and 1 −
// (59/60)^12 ≈ 0.18, which is where "one line in five" comes from.
std::string sentence(Random& random, std::size_t words) {
  std::string line;
  for (std::size_t index = 0; index < words; ++index) {
    if (index > 0) line += ' ';
    // About one line in five holds the common word.
    if (random.below(60) == 0) {
      line += kCommonWord;
    } else {
      line += vocabulary()[random.below(vocabulary().size())];
    }
  }
  return line;
}

// A Markdown document of about `bytes` bytes: headings, paragraphs, lists, tables and code.
std::string document(Random& random, std::size_t bytes, int number) {
  std::string text = "# Document " + std::to_string(number) + "\n\n";
  while (text.size() < bytes) {
    // The kind is drawn from 0 to 19. Values 0 and 1 make headings, 2 a code block, 3 a table, 4
    // to 6 a list, and 7 to 19 a paragraph, so about 13 blocks in 20 are paragraphs. Blocks are
    // appended until the target is reached, so a document ends up to one block past it.
    const std::size_t kind = random.below(20);
    if (kind == 0) {
      text += "## " + sentence(random, 2 + random.below(4)) + "\n\n";
    } else if (kind == 1) {
      text += "### " + sentence(random, 2 + random.below(4)) + "\n\n";
    } else if (kind == 2) {
      text += "```toml\n";
      // Two to nine rows, each a key with a numeric suffix and a short quoted value.
      for (std::size_t row = random.below(8) + 2; row > 0; --row) {
        text += vocabulary()[random.below(vocabulary().size())] + "_" + std::to_string(random.below(100)) + " = \"" +
                sentence(random, 1 + random.below(3)) + "\"\n";
      }
      text += "```\n\n";
    } else if (kind == 3) {
      text += "| name | value | description |\n|------|-------|-------------|\n";
      // Two to seven table rows after the header and its separator.
      for (std::size_t row = random.below(6) + 2; row > 0; --row) {
        text += "| `" + vocabulary()[random.below(vocabulary().size())] + "` | " + std::to_string(random.below(10000)) +
                " | " + sentence(random, 4 + random.below(6)) + " |\n";
      }
      text += "\n";
    } else if (kind < 7) {
      for (std::size_t item = random.below(5) + 2; item > 0; --item)
        text += "- " + sentence(random, 5 + random.below(8)) + ".\n";
      text += "\n";
    } else {
      for (std::size_t row = random.below(5) + 1; row > 0; --row) text += sentence(random, 8 + random.below(9)) + ".\n";
      text += "\n";
    }
  }
  return text;
}

// The stream state is checked only after the write, so an open or write failure both end in the
// same exception naming the path.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Makes the tree under `dir`; returns its size in bytes.
std::uint64_t make_tree(const fs::path& dir) {
  // number runs on across directories, so the documents are numbered 0 to 3999 in walk order.
  Random random{17};
  std::uint64_t total = 0;
  int number = 0;
  for (int section = 0; section < kSections; ++section) {
    for (int topic = 0; topic < kTopicsPerSection; ++topic) {
      const fs::path sub = dir / ("section-" + std::to_string(section)) / ("topic-" + std::to_string(topic));
      fs::create_directories(sub);
      for (int file = 0; file < kFilesPerTopic; ++file, ++number) {
        // The target is 25,000 plus a value below 50,000, so 25,000 to 74,999 bytes, with a mean
        // of about kMeanFileBytes.
        std::string text = document(random, kMeanFileBytes / 2 + random.below(kMeanFileBytes), number);
        // The rare word, in four documents spread over the walk, in either case.
        if (number == 700 || number == 1900 || number == 3100 || number == 3999) {
          // The insertion point is just after the first newline at or past the middle, so the
          // added sentence is a whole line of its own. Every block ends in a newline, so one is
          // always found.
          const std::size_t at = text.find('\n', text.size() / 2) + 1;
          text.insert(
              at, std::string(number == 1900 ? "Retries are IDEMPOTENT" : "Every retry is idempotent") + " here.\n");
        }
        write_file(sub / ("page-" + std::to_string(file) + ".md"), text);
        total += text.size();
      }
    }
  }
  // Because the stamp comes after every document, a run that was interrupted leaves no stamp. The
  // next run then rewrites the tree, and write_file truncates any partial files.
  write_file(dir / kStamp, "");
  return total;
}

// Reads every file once so that the page cache holds the tree; returns its size in bytes.
std::uint64_t warm(const fs::path& dir) {
  // Only regular files are counted, including the empty stamp and anything else already in the
  // directory. This total is the size that the summary reports.
  std::uint64_t total = 0;
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Reads in 1 MiB pieces until end of file or an error. A file that cannot be opened is skipped
    // silently.
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(got);
    ::close(fd);
  }
  return total;
}

class Tree {
 public:
  Tree() {
    // A non-empty ZORV_SEARCH_BENCH_TREE selects a directory to keep between runs. Otherwise a
    // fresh temporary directory is made and removed by the destructor.
    if (const char* kept = std::getenv("ZORV_SEARCH_BENCH_TREE"); kept != nullptr && *kept != '\0') {
      dir_ = kept;
      keep_ = true;
    } else {
      std::string pattern = (fs::temp_directory_path() / "zorv-search-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      dir_ = pattern;
    }
    // The tree is made when there is no stamp. create_directories also makes a DIR from the
    // environment that does not exist yet.
    if (!fs::exists(dir_ / kStamp)) {
      std::fprintf(stderr, "making the tree in %s ...\n", dir_.c_str());
      fs::create_directories(dir_);
      make_tree(dir_);
    }
    // The size comes from warm rather than make_tree, because a kept tree is not made again on
    // later runs.
    bytes_ = warm(dir_);
    root_.emplace(DocsRoot::make(dir_).value());
  }
  ~Tree() {
    if (keep_) return;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const fs::path& dir() const { return dir_; }
  const DocsRoot& root() const { return *root_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  fs::path dir_;
  bool keep_ = false;
  std::uint64_t bytes_ = 0;
  std::optional<DocsRoot> root_;
};

// Set by main before the benchmarks are registered. run_tool, run_rg and print_summary dereference
// it, so none of them may run before that.
const Tree* tree = nullptr;

// This clock sums every thread of the process, so for the multi-threaded search, cpu_ms covers all
// its workers, not only the calling thread.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

// Runs a tool body once per iteration; checks the first result with `check`.
void run_tool(benchmark::State& state, zorv::Result<Json> (*body)(const DocsRoot&, Json), const Json& args,
              bool (*check)(const Json&)) {
  // One call before the timed loop checks that the tool finds what is expected. Only this first
  // result is checked; timed results go only to DoNotOptimize.
  auto first = body(tree->root(), args);
  if (!first || !check(*first)) {
    state.SkipWithError(first ? ("unexpected result " + first->dump().substr(0, 300)).c_str()
                              : first.error().describe().c_str());
    return;
  }
  double cpu_seconds = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    auto result = body(tree->root(), args);
    benchmark::DoNotOptimize(result);
    cpu_seconds += process_cpu_seconds() - before;
  }
  // kAvgIterations divides the sum by the iteration count. For example, 400 ms of processor time
  // over 10 iterations is reported as 40 ms.
  state.counters["cpu_ms"] = benchmark::Counter(cpu_seconds * 1e3, benchmark::Counter::kAvgIterations);
}

// Runs a program with its output read and thrown away (not sent to /dev/null, which some
// programs notice and stop early for); returns its exit status, or -1, and adds the processor
// time it used to `cpu_seconds`.
int run_program(const std::vector<std::string>& argv, double& cpu_seconds) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  // Both ends are close-on-exec, so the child does not inherit the read end. The dup2 action gives
  // the child a stdout copy of the write end that stays open across exec.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  std::array<char, 1 << 16> buffer;
  // Draining until end of file lets the child write all its output without blocking on a full
  // pipe.
  while (::read(pipe_fds[0], buffer.data(), buffer.size()) > 0) {
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and returns its resource usage. Both user and system time are added. A
  // child ended by a signal returns -1.
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  cpu_seconds += seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run_rg(benchmark::State& state, std::vector<std::string> flags) {
  // The argument list is rg --no-config, the flags, the rare word, then the tree directory.
  // --no-config makes ripgrep ignore any user configuration file, so only these flags shape the
  // search.
  std::vector<std::string> argv{"rg", "--no-config"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(kRareWord);
  argv.push_back(tree->dir().string());
  double cpu_seconds = 0;
  // This untimed first run fails if rg cannot be spawned, is killed, or exits non-zero. Like grep,
  // rg exits with 1 when nothing matches, so a tree without the rare word also stops here. Its
  // processor time is then discarded.
  if (run_program(argv, cpu_seconds) != 0) {
    state.SkipWithError("rg failed or is not installed (scripts/install-deps.sh installs it)");
    return;
  }
  cpu_seconds = 0;
  // Exit statuses inside the loop are ignored; only the first run is checked.
  for (auto _ : state) benchmark::DoNotOptimize(run_program(argv, cpu_seconds));
  state.counters["cpu_ms"] = benchmark::Counter(cpu_seconds * 1e3, benchmark::Counter::kAvgIterations);
}

// A single worker thread, so it can be compared with rg -j1.
zorv::Result<Json> search_one_thread(const DocsRoot& root, Json args) {
  return zorv::docs::detail::search_with_threads(root, std::move(args), 1);
}

// The rare word sits on one line in each of four documents, so a correct case-insensitive search
// finds exactly four matches without reaching a cap. The common word occurs far more than 50
// times, so fifty_matches requires the cap to be hit and reported.
bool four_matches(const Json& result) { return result["matches"].size() == 4 && result["truncated"] == false; }
bool fifty_matches(const Json& result) { return result["matches"].size() == 50 && result["truncated"] == true; }
bool has_documents(const Json& result) { return !result["documents"].empty(); }

// The fastest repetition and the median of every benchmark, in milliseconds, kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  // Keeps only aggregate rows named "min" or "median" that did not fail, keyed by the registered
  // benchmark name. Their cpu_ms counter is stored under "cpu_min" or "cpu_median". Every row is
  // then passed on, so the usual console output is unchanged.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Aggregate) continue;
      if (run.aggregate_name == "min" || run.aggregate_name == "median") {
        times_[run.run_name.function_name][run.aggregate_name] = run.GetAdjustedRealTime();
        const auto cpu = run.counters.find("cpu_ms");
        if (cpu != run.counters.end())
          times_[run.run_name.function_name]["cpu_" + run.aggregate_name] = cpu->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Returns nothing when the benchmark or that aggregate was never recorded, for example because
  // the benchmark was skipped with an error.
  std::optional<double> time(const std::string& name, const std::string& aggregate) const {
    const auto found = times_.find(name);
    if (found == times_.end()) return std::nullopt;
    const auto value = found->second.find(aggregate);
    if (value == found->second.end()) return std::nullopt;
    return value->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

// These strings are both the registered names and the keys print_summary looks up, so a label
// changed in one place must match the other.
constexpr const char* kSearchRare = "docs_search/rare,threads=1";
constexpr const char* kRgRare = "rg -j1 -i -F/rare";
constexpr const char* kSearchRareParallel = "docs_search/rare,threads=default";
constexpr const char* kRgRareParallel = "rg -i -F/rare";
constexpr const char* kSearchRareBefore = "docs_search line by line (before)/rare";
constexpr const char* kSearchCommon = "docs_search/common,max_matches=50";
constexpr const char* kOutlineDefault = "docs_outline/defaults";
constexpr const char* kOutlineLargest = "docs_outline/max_documents=1000,max_headings=5000";

void register_benchmarks() {
  // UseRealTime reports wall time. Each repetition runs for at least 0.5 s. A "min" statistic is
  // added beside the defaults, and only aggregates are reported. Google Benchmark computes
  // aggregates only with at least two repetitions, so with one repetition every summary line shows
  // as not measured.
  const auto add = [](const char* name, auto&& body) {
    benchmark::RegisterBenchmark(name, body)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.5)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly(true);
  };
  add(kSearchRare, [](benchmark::State& state) {
    run_tool(state, search_one_thread, Json{{"query", kRareWord}}, four_matches);
  });
  add(kRgRare, [](benchmark::State& state) { run_rg(state, {"-j1", "-i", "-F"}); });
  add(kSearchRareParallel, [](benchmark::State& state) {
    run_tool(state, zorv::docs::search_impl, Json{{"query", kRareWord}}, four_matches);
  });
  add(kRgRareParallel, [](benchmark::State& state) { run_rg(state, {"-i", "-F"}); });
  add(kSearchRareBefore, [](benchmark::State& state) {
    run_tool(state, zorv::docs::reference::search_impl, Json{{"query", kRareWord}}, four_matches);
  });
  add(kSearchCommon, [](benchmark::State& state) {
    run_tool(state, zorv::docs::search_impl, Json{{"query", kCommonWord}, {"max_matches", 50}}, fifty_matches);
  });
  // An empty argument object leaves docs_outline on its default limits.
  add(kOutlineDefault,
      [](benchmark::State& state) { run_tool(state, zorv::docs::outline_impl, Json::object(), has_documents); });
  add(kOutlineLargest, [](benchmark::State& state) {
    run_tool(state, zorv::docs::outline_impl, Json{{"max_documents", 1000}, {"max_headings", 5000}}, has_documents);
  });
}

// Prints after all benchmarks have run, from what the reporter kept. The file count is computed
// from the constants, not from the directory.
void print_summary(const SummaryReporter& reporter) {
  std::printf(
      "\nTree: %d files, %.1f MB, in the page cache. Fastest repetition, median in brackets; wall time, and\n"
      "processor time (user + system, the child's for rg), which other load on the machine disturbs less.\n",
      kSections * kTopicsPerSection * kFilesPerTopic, static_cast<double>(tree->bytes()) / 1e6);
  std::printf("  %-46s %21s %21s\n", "", "wall ms", "cpu ms");
  const auto line = [&](const char* label, const char* name) {
    const auto best = reporter.time(name, "min");
    const auto median = reporter.time(name, "median");
    const auto cpu_best = reporter.time(name, "cpu_min");
    const auto cpu_median = reporter.time(name, "cpu_median");
    if (!best || !median || !cpu_best || !cpu_median) {
      std::printf("  %-46s (not measured)\n", label);
      return;
    }
    std::printf("  %-46s %9.2f (%9.2f) %9.2f (%9.2f)\n", label, *best, *median, *cpu_best, *cpu_median);
  };
  // The ratio is ripgrep's time divided by docs_search's. For example, 20 ms for rg against 40 ms
  // for docs_search prints 0.50x, which just meets the stated goal. A non-positive time of our own
  // gives no ratio, and if any of the four aggregates is missing, the ratio line is left out.
  const auto ratio = [&](const char* label, const char* ours, const char* theirs) {
    const auto value = [&](const char* aggregate) -> std::optional<double> {
      const auto our = reporter.time(ours, aggregate);
      const auto their = reporter.time(theirs, aggregate);
      if (!our || !their || *our <= 0) return std::nullopt;
      return *their / *our;
    };
    const auto best = value("min"), median = value("median"), cpu_best = value("cpu_min"),
               cpu_median = value("cpu_median");
    if (!best || !median || !cpu_best || !cpu_median) return;
    std::printf("  %-46s %8.2fx (%8.2fx) %8.2fx (%8.2fx)\n", label, *best, *median, *cpu_best, *cpu_median);
  };
  line("docs_search, rare word, whole tree, 1 thread", kSearchRare);
  line("rg -j1 -i -F, rare word, whole tree", kRgRare);
  ratio("  speed against rg -j1 (goal >= 0.5x)", kSearchRare, kRgRare);
  line("line by line (before), rare word, 1 thread", kSearchRareBefore);
  ratio("  its speed against rg -j1", kSearchRareBefore, kRgRare);
  // The thread count is printed because the default-thread comparison depends on it.
  std::printf("  %-46s %9u\n", "docs_search threads by default", zorv::docs::detail::default_search_threads());
  line("docs_search, rare word, default threads", kSearchRareParallel);
  line("rg -i -F, rare word, default threads", kRgRareParallel);
  ratio("  speed against rg", kSearchRareParallel, kRgRareParallel);
  line("docs_search, common word, max_matches 50", kSearchCommon);
  // The check required exactly 50 matches, so the fastest time divided by 50 gives the cost per
  // match. For example, 5.00 ms prints 0.100.
  if (const auto common = reporter.time(kSearchCommon, "min")) {
    std::printf("  %-46s %9.3f\n", "  per match", *common / 50.0);
  }
  line("docs_outline, default limits", kOutlineDefault);
  line("docs_outline, 1000 documents, 5000 headings", kOutlineLargest);
  std::printf("  (speed: ripgrep's time divided by docs_search's; above 1 means docs_search is faster)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions, interleaved, unless told otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string defaults[] = {"--benchmark_enable_random_interleaving=true", "--benchmark_repetitions=5"};
  for (std::string& flag : defaults) {
    // The flag name is the part before '='. A default is added only if no argument begins with
    // that name, so "--benchmark_repetitions=3" replaces the default of five.
    const std::string_view name = std::string_view{flag}.substr(0, flag.find('='));
    bool given = false;
    for (int index = 1; index < argc; ++index) given = given || std::string_view{argv[index]}.starts_with(name);
    // Each default is inserted right after the program name. args points into defaults, which
    // lives until main returns, so the pointers stay valid through Initialize.
    if (!given) args.insert(args.begin() + 1, flag.data());
  }
  int count = static_cast<int>(args.size());
  // Initialize removes the flags it recognises and lowers count. Anything left over is unknown,
  // and the program exits with 1 before the tree is made.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  // The tree is made only after the flags are accepted. It lives until main returns, so its
  // destructor removes a temporary tree after the summary.
  const Tree made;
  tree = &made;
  register_benchmarks();
  // Tabular output is used when stdout is not a terminal; on a terminal the reporter keeps its
  // default options.
  SummaryReporter reporter{::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                   : benchmark::ConsoleReporter::OO_Tabular};
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
