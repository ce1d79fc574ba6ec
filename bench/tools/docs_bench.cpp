// The docs tools on large inputs: a 2 GiB sparse document, a 64 MiB document of short lines, and
// a tree of 2000 small documents. The inputs are made once in a temporary directory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tools/confinement/docs_root.hpp"
#include "tools/list/body.hpp"
#include "tools/outline/body.hpp"
#include "tools/read/documents.hpp"
#include "tools/read/line_range.hpp"
#include "tools/search/body.hpp"
#include "tools/search/files.hpp"

namespace {

namespace fs = std::filesystem;
using zorv::Json;
using zorv::docs::DocsRoot;

// Shifting 2 left by 30 gives 2 GiB. The constructor sets the file to this length with ftruncate
// and writes no data, so the whole document is a hole that reads back as zero bytes.
constexpr std::int64_t kSparseBytes = std::int64_t{2} << 30;
constexpr int kTextLines = 1 << 20;  // 64-byte lines: 64 MiB

// Builds every input once under a fresh temporary directory and removes that directory when
// destroyed. The tools see only the "docs" subdirectory: sparse.md, lines.md and a tree of 20
// groups with 100 documents each, 2000 in all.
class Inputs {
 public:
  Inputs() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why it is given the string's
    // writable buffer and dir_ is set only after it succeeds.
    std::string pattern = (fs::temp_directory_path() / "zorv-docs-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directories(dir_ / "docs/tree");

    // The file is not truncated on open; ftruncate alone sets its length. If either step fails,
    // construction throws.
    const int fd = ::open((dir_ / "docs/sparse.md").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, kSparseBytes) != 0) throw std::runtime_error("cannot make the sparse file");
    ::close(fd);

    std::ofstream text(dir_ / "docs/lines.md", std::ios::binary);
    std::string line(63, 'x');
    line += '\n';
    for (int index = 0; index < kTextLines; ++index) text << line;

    // Each of the 2000 documents holds a title and 60 "## Section" headings, which gives
    // docs_outline plenty of headings to collect.
    for (int group = 0; group < 20; ++group) {
      const fs::path sub = dir_ / "docs/tree" / ("group" + std::to_string(group));
      fs::create_directories(sub);
      for (int file = 0; file < 100; ++file) {
        std::ofstream doc(sub / ("doc" + std::to_string(file) + ".md"), std::ios::binary);
        doc << "# Document " << file << "\n\n";
        for (int row = 0; row < 60; ++row)
          doc << "## Section " << row << "\nSome ordinary words about nothing in particular.\n";
      }
    }
    // root_ is optional because the DocsRoot can be made only after the files under it exist.
    root_.emplace(DocsRoot::make(dir_ / "docs").value());
  }
  ~Inputs() {
    std::error_code ignored;
    // The error code keeps the destructor from throwing if the removal fails.
    fs::remove_all(dir_, ignored);
  }

  const DocsRoot& root() const { return *root_; }

 private:
  fs::path dir_;
  std::optional<DocsRoot> root_;
};

const Inputs& inputs() {
  // The inputs are made on the first call. run calls this before its timed loop, so making them is
  // never timed.
  static const Inputs made;
  return made;
}

// body takes its Json by value, so args is copied on every iteration, and that copy is part of the
// measured time. The first failing result stops the benchmark and reports the tool's error.
void run(benchmark::State& state, zorv::Result<Json> (*body)(const DocsRoot&, Json), const Json& args) {
  const DocsRoot& root = inputs().root();
  for (auto _ : state) {
    auto result = body(root, args);
    if (!result) {
      state.SkipWithError(result.error().describe().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}

void BM_ReadSparseDefault(benchmark::State& state) { run(state, zorv::docs::read_impl, Json{{"path", "sparse.md"}}); }
BENCHMARK(BM_ReadSparseDefault)->Unit(benchmark::kMicrosecond);

void BM_ReadRangeSparse(benchmark::State& state) {
  run(state, zorv::docs::read_range_impl, Json{{"path", "sparse.md"}, {"start_line", 1}});
  // Throughput is counted as the full 2 GiB per iteration, whatever the call returned.
  state.SetBytesProcessed(state.iterations() * kSparseBytes);
}
BENCHMARK(BM_ReadRangeSparse)->Unit(benchmark::kMillisecond);

// The window at the start, the middle and the end of a 64 MiB document of short lines.
void BM_ReadRangeLines(benchmark::State& state) {
  run(state, zorv::docs::read_range_impl,
      Json{{"path", "lines.md"}, {"start_line", state.range(0)}, {"max_lines", 5000}});
  // The rate is taken over the whole document: 64 × 1,048,576 bytes per iteration, whichever
  // window is read.
  state.SetBytesProcessed(state.iterations() * std::int64_t{kTextLines} * 64);
}
BENCHMARK(BM_ReadRangeLines)->Arg(1)->Arg(kTextLines / 2)->Arg(kTextLines - 100)->Unit(benchmark::kMillisecond);

void BM_SearchTree(benchmark::State& state) {
  // The query occurs nowhere, so every document under "tree" is searched to its end.
  run(state, zorv::docs::search_impl, Json{{"query", "no such words"}, {"path", "tree"}});
}
BENCHMARK(BM_SearchTree)->Unit(benchmark::kMillisecond);

void BM_OutlineTree(benchmark::State& state) {
  run(state, zorv::docs::outline_impl, Json{{"path", "tree"}, {"max_documents", 1000}, {"max_headings", 5000}});
}
BENCHMARK(BM_OutlineTree)->Unit(benchmark::kMillisecond);

void BM_ListRecursive(benchmark::State& state) {
  run(state, zorv::docs::list_impl, Json{{"path", "tree"}, {"recursive", true}, {"max_entries", 2000}});
}
BENCHMARK(BM_ListRecursive)->Unit(benchmark::kMillisecond);

void BM_OpenUnder(benchmark::State& state) {
  // The benchmark argument is cast back to the open method, so each registered Arg runs one
  // method.
  const auto method = static_cast<zorv::docs::detail::OpenMethod>(state.range(0));
  // The root directory is opened once, outside the timed loop. Only the call to open_under on a
  // path two directories deep is measured.
  const int root_fd = ::open(inputs().root().root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    auto fd = zorv::docs::detail::open_under(root_fd, "tree/group7/doc42.md", O_RDONLY, method);
    if (!fd) {
      state.SkipWithError(fd.error().describe().c_str());
      break;
    }
  }
  ::close(root_fd);
}
BENCHMARK(BM_OpenUnder)
    ->Arg(static_cast<int>(zorv::docs::detail::OpenMethod::Openat2))
    ->Arg(static_cast<int>(zorv::docs::detail::OpenMethod::Stepwise))
    ->Unit(benchmark::kNanosecond);

}  // namespace
