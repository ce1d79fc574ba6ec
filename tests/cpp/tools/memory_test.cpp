// A huge document is read with memory that follows the byte and line limits, not the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "fixture.hpp"
#include "tools/read/documents.hpp"
#include "tools/read/line_range.hpp"

namespace zorv::docs {
namespace {

using testing::DocsTree;

// `ftruncate` extends the file with a hole, so the 2 GiB takes almost no disk space and every
// added byte reads as zero.
constexpr std::int64_t kFileBytes = std::int64_t{2} << 30;  // 2 GiB, sparse
// 64 MiB, small against the 2 GiB file, so the check fails only if a tool buffers a large part of
// the file.
constexpr std::int64_t kAllowedGrowthKiB = 64 * 1024;

// Scans `/proc/self/status` for the "Field:" line. `stoll` skips the padding and stops before the
// unit, returning KiB, or -1 when the field is absent.
std::int64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

// Measures how far the resident set rises above where it stood when the watch began: the peak
// is reset through /proc/self/clear_refs where the kernel allows it, otherwise the process's
// lifetime peak is used, which can only overstate the rise.
class PeakRss {
 public:
  // Writing "5" to `clear_refs` resets the kernel's peak resident set (`VmHWM`) to the current
  // size. The stream's state after the flush tells whether the write was accepted, and that
  // decides which peak `growth_kib` uses.
  PeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    reset_ = static_cast<bool>(clear);
    start_ = status_kib("VmRSS");
  }
  std::int64_t growth_kib() const {
    const std::int64_t peak = reset_ ? status_kib("VmHWM") : max_rss_kib();
    return peak - start_;
  }

 private:
  // On Linux, `ru_maxrss` is reported in KiB, the same unit as the status fields.
  static std::int64_t max_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  }
  bool reset_ = false;
  std::int64_t start_ = 0;
};

class HugeDocument : public DocsTree {
 protected:
  void SetUp() override {
    DocsTree::SetUp();
    const std::string head = "# Big\nline two\n";
    write("big.md", head);
    // Reopens the written file to stretch it. The two text lines stay at the start, and the hole
    // follows them.
    const int fd = ::open((docs() / "big.md").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kFileBytes), 0);
    ::close(fd);
    // What follows the two lines is one line of 2 GiB of NUL bytes.
    expected_prefix_ = head + std::string(200000 - head.size(), '\0');
  }

  void expect_small_growth(const PeakRss& rss, const char* what) {
    const std::int64_t growth = rss.growth_kib();
    std::cout << "[ rss      ] " << what << ": peak resident set grew by " << growth << " KiB\n";
    EXPECT_LT(growth, kAllowedGrowthKiB) << what;
  }

  std::string expected_prefix_;
};

TEST_F(HugeDocument, ReadTakesOnlyTheLimit) {
  const DocsRoot docs_root = root();
  PeakRss rss;
  // No `max_bytes` is given, so this checks that the default limit is 200000 bytes.
  auto read = read_impl(docs_root, Json{{"path", "big.md"}});
  expect_small_growth(rss, "docs_read");
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(*read, (Json{{"bytes_returned", 200000},
                         {"content", expected_prefix_},
                         {"is_index", false},
                         {"path", "big.md"},
                         {"truncated", true}}));

  PeakRss many_rss;
  // Reads the same huge file twice with a 1000000-byte limit. Memory must stay bounded across the
  // elements too, not only within one.
  auto many = read_many_impl(docs_root, Json{{"paths", {"big.md", "big.md"}}, {"max_bytes_per_document", 1000000}});
  expect_small_growth(many_rss, "docs_read_many");
  ASSERT_TRUE(many);
  EXPECT_EQ((*many)["documents"][1]["bytes_returned"], 1000000);
  EXPECT_EQ((*many)["documents"][1]["truncated"], true);
}

TEST_F(HugeDocument, ReadRangeKeepsOnlyTheWindow) {
  const DocsRoot docs_root = root();
  PeakRss rss;
  // With no end line the window runs to the file's end. `total_lines` of 3 shows the NUL run after
  // the last newline counts as a third line. That line is scanned to its end but cut to the byte
  // limit.
  auto whole = read_range_impl(docs_root, Json{{"path", "big.md"}, {"start_line", 1}});
  expect_small_growth(rss, "docs_read_range over the huge line");
  ASSERT_TRUE(whole) << whole.error().describe();
  EXPECT_EQ(*whole, (Json{{"bytes_returned", 200000},
                          {"content", expected_prefix_},
                          {"end_line", 3},
                          {"is_index", false},
                          {"path", "big.md"},
                          {"start_line", 1},
                          {"total_lines", 3},
                          {"truncated", true}}));

  PeakRss narrow_rss;
  auto narrow = read_range_impl(docs_root, Json{{"path", "big.md"}, {"start_line", 2}, {"end_line", 2}});
  expect_small_growth(narrow_rss, "docs_read_range of one short line");
  ASSERT_TRUE(narrow);
  EXPECT_EQ((*narrow)["content"], "line two");
  EXPECT_EQ((*narrow)["total_lines"], 3);
  EXPECT_EQ((*narrow)["truncated"], false);
}

}  // namespace
}  // namespace zorv::docs
