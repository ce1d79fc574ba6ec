/*
 * Tests the text helpers for paths and OS errors. `path_to_slash` gives a root-relative,
 * slash-joined form made only of plain names. `display_path` keeps the path as it is for messages.
 * `os_error_text` names an `errno` value together with its number. Both path forms replace invalid
 * UTF-8, and only the slash form drops components.
 */
#include "tools/confinement/path_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace zorv::docs {
namespace {

struct PathTextCase {
  const char* name;
  std::string path;
  std::string slashed;    // path_to_slash
  std::string displayed;  // display_path
};

class PathText : public ::testing::TestWithParam<PathTextCase> {};

TEST_P(PathText, SlashFormKeepsOnlyPlainNames) { EXPECT_EQ(path_to_slash(GetParam().path), GetParam().slashed); }

TEST_P(PathText, DisplayFormKeepsThePathAsItIs) { EXPECT_EQ(display_path(GetParam().path), GetParam().displayed); }

// `path_to_slash` drops the root, empty, "." and ".." components without resolving them, so
// "a/./b/../c.md" keeps "b" and gives "a/b/c.md". Names that only contain dots ("..a", ".b") are
// kept.
INSTANTIATE_TEST_SUITE_P(Cases, PathText,
                         ::testing::Values(PathTextCase{"dots_dropped", "a/./b/../c.md", "a/b/c.md", "a/./b/../c.md"},
                                           PathTextCase{"root_and_empty_parts_dropped", "/x//y/", "x/y", "/x//y/"},
                                           PathTextCase{"empty", "", "", ""},
                                           PathTextCase{"only_dots", "./../.", "", "./../."},
                                           PathTextCase{"plain", "guide.md", "guide.md", "guide.md"},
                                           PathTextCase{"dotted_names_kept", "..a/.b/c..", "..a/.b/c..", "..a/.b/c.."},
                                           PathTextCase{"invalid_utf8_replaced", "bad\xFFname.md",
                                                        "bad\xEF\xBF\xBDname.md", "bad\xEF\xBF\xBDname.md"},
                                           PathTextCase{"valid_utf8_kept", "/d\xC3\xA9j\xC3\xA0/v\xC3\xBB.md",
                                                        "d\xC3\xA9j\xC3\xA0/v\xC3\xBB.md",
                                                        "/d\xC3\xA9j\xC3\xA0/v\xC3\xBB.md"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OsErrorCase {
  int error_number;
  std::string text;
};

class OsErrorText : public ::testing::TestWithParam<OsErrorCase> {};

TEST_P(OsErrorText, NamesTheErrorAndItsNumber) { EXPECT_EQ(os_error_text(GetParam().error_number), GetParam().text); }

// The numbers in the expected text are the Linux `errno` values, so these cases assume a Linux
// build.
INSTANTIATE_TEST_SUITE_P(Cases, OsErrorText,
                         ::testing::Values(OsErrorCase{ENOENT, "No such file or directory (os error 2)"},
                                           OsErrorCase{EACCES, "Permission denied (os error 13)"},
                                           OsErrorCase{ELOOP, "Too many levels of symbolic links (os error 40)"}));

}  // namespace
}  // namespace zorv::docs
