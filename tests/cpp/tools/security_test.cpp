// Nothing a model can send may read or list anything outside the docs root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fixture.hpp"
#include "tools/confinement/doc_files.hpp"
#include "tools/confinement/walk.hpp"
#include "tools/list/body.hpp"
#include "tools/outline/body.hpp"
#include "tools/read/documents.hpp"
#include "tools/read/line_range.hpp"
#include "tools/search/body.hpp"
#include "tools/search/files.hpp"

namespace zorv::docs {
namespace {

using testing::DocsTree;
using testing::message_of;
namespace fs = std::filesystem;

using Body = Result<Json> (*)(const DocsRoot&, Json);

// One refusal: `body` called with `args` must fail with exactly `message`. `name` becomes the
// generated test name, so it must be unique and made of identifier characters.
struct RefusalCase {
  const char* name;
  Body body;
  Json args;
  std::string message;
};

class ConfinementTree : public DocsTree {
 protected:
  // Two ordinary documents, plus links that lead out through a relative target, an absolute target
  // and a directory, links into a sibling whose name starts with the root's name, a dangling link,
  // and a link back to the root.
  void SetUp() override {
    DocsTree::SetUp();
    write("a.md", "# A\nalpha\n");
    write("guide/intro.md", "# Intro\n");
    link("out.md", "../outside/passwd.md");
    link("out-abs.md", tmp_.path() / "outside/passwd.md");
    link("outdir", "../outside");
    link("sib", "../docs-secret");  // the sibling's name begins with the root's name
    link("sib.md", "../docs-secret/secret.md");
    link("broken.md", "nowhere.md");
    // A link to the root itself, which a walker that followed it would loop through.
    link("top", ".");
  }
};

class Confinement : public ConfinementTree, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Confinement, Refuses) {
  const auto& param = GetParam();
  // `args` is taken by value by the body, so each case receives its own copy.
  auto result = param.body(root(), param.args);
  EXPECT_EQ(message_of(result), param.message) << param.args;
}

// Six bytes with a NUL after the name. The expected "does not exist" message shows that the name
// is not cut at the NUL and resolved as `a.md`.
const std::string kNul{"a.md\0x", 6};
// 300 bytes, more than the 255-byte name limit of common Linux filesystems.
const std::string kLongName(300, 'n');
// 3000 repetitions of "a/" plus "a.md" make 6004 bytes, more than Linux's 4096-byte `PATH_MAX`.
std::string long_path() {
  std::string path;
  for (int index = 0; index < 3000; ++index) path += "a/";
  return path + "a.md";
}

// In the expected messages, lexical refusals (absolute paths, `..`) give no path, while escapes
// found through a link name the path given. The `..` after an embedded NUL is still seen, so the
// bytes after the NUL are not ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, Confinement,
    ::testing::Values(
        RefusalCase{"read_absolute", read_impl, {{"path", "/etc/passwd"}}, "path must be relative to docs root"},
        RefusalCase{"read_absolute_into_root", read_impl, {{"path", "/a.md"}}, "path must be relative to docs root"},
        RefusalCase{"read_parent", read_impl, {{"path", "../outside/passwd.md"}}, "path escapes docs root"},
        RefusalCase{"read_parent_of_prefixed_sibling",
                    read_impl,
                    {{"path", "../docs-secret/secret.md"}},
                    "path escapes docs root"},
        RefusalCase{"read_parent_in_the_middle", read_impl, {{"path", "guide/../a.md"}}, "path escapes docs root"},
        RefusalCase{"read_link_out", read_impl, {{"path", "out.md"}}, "path escapes docs root: out.md"},
        RefusalCase{
            "read_absolute_link_out", read_impl, {{"path", "out-abs.md"}}, "path escapes docs root: out-abs.md"},
        RefusalCase{"read_through_directory_link_out",
                    read_impl,
                    {{"path", "outdir/passwd.md"}},
                    "path escapes docs root: outdir/passwd.md"},
        RefusalCase{"read_link_to_prefixed_sibling", read_impl, {{"path", "sib.md"}}, "path escapes docs root: sib.md"},
        RefusalCase{"read_through_prefixed_sibling",
                    read_impl,
                    {{"path", "sib/secret.md"}},
                    "path escapes docs root: sib/secret.md"},
        RefusalCase{
            "read_broken_link", read_impl, {{"path", "broken.md"}}, "path does not exist inside docs root: broken.md"},
        RefusalCase{"read_link_to_root", read_impl, {{"path", "top"}}, "docs_read path must be a file"},
        RefusalCase{"read_embedded_nul", read_impl, {{"path", kNul}}, "path does not exist inside docs root: " + kNul},
        RefusalCase{"read_nul_then_parent",
                    read_impl,
                    {{"path", std::string{"a.md\0/../../outside/passwd.md", 29}}},
                    "path escapes docs root"},
        RefusalCase{
            "read_long_name", read_impl, {{"path", kLongName}}, "path does not exist inside docs root: " + kLongName},
        RefusalCase{"read_long_path",
                    read_impl,
                    {{"path", long_path()}},
                    "path does not exist inside docs root: " + long_path()},
        RefusalCase{
            "read_newline_name", read_impl, {{"path", "a.md\nb"}}, "path does not exist inside docs root: a.md\nb"},
        RefusalCase{"range_link_out",
                    read_range_impl,
                    {{"path", "out.md"}, {"start_line", 1}},
                    "path escapes docs root: out.md"},
        RefusalCase{"range_parent",
                    read_range_impl,
                    {{"path", "../outside/passwd.md"}, {"start_line", 1}},
                    "path escapes docs root"},
        RefusalCase{"list_absolute", list_impl, {{"path", "/"}}, "path must be relative to docs root"},
        RefusalCase{"list_parent", list_impl, {{"path", ".."}}, "path escapes docs root"},
        RefusalCase{"list_link_out", list_impl, {{"path", "outdir"}}, "path escapes docs root: outdir"},
        RefusalCase{
            "list_prefixed_sibling", list_impl, {{"path", "sib"}, {"recursive", true}}, "path escapes docs root: sib"},
        RefusalCase{
            "search_link_out", search_impl, {{"query", "root"}, {"path", "outdir"}}, "path escapes docs root: outdir"},
        RefusalCase{"search_file_link_out",
                    search_impl,
                    {{"query", "root"}, {"path", "out.md"}},
                    "path escapes docs root: out.md"},
        RefusalCase{"outline_prefixed_sibling", outline_impl, {{"path", "sib"}}, "path escapes docs root: sib"},
        RefusalCase{"outline_absolute", outline_impl, {{"path", "/tmp"}}, "path must be relative to docs root"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same tree, used by tests that call the walking tools without a refusal table.
class WholeTree : public ConfinementTree {};

// Tools that walk the tree never show what lies behind links that lead out of it.
TEST_F(WholeTree, WalksNeverLeaveTheRoot) {
  const DocsRoot docs_root = root();
  // Each query must find nothing, since only text behind the out-of-tree links could contain it.
  for (const Json& args : {Json{{"query", "root:x"}}, Json{{"query", "secret"}}, Json{{"query", "Outside"}}}) {
    auto result = search_impl(docs_root, args);
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ((*result)["matches"], Json::array()) << args;
  }
  // Every listed document must be one of the two real files; nothing reached through `top`,
  // `outdir`, `sib` or the file links appears.
  auto outline = outline_impl(docs_root, Json::object());
  ASSERT_TRUE(outline);
  for (const Json& document : (*outline)["documents"])
    EXPECT_TRUE(document["path"] == "a.md" || document["path"] == "guide/intro.md");

  auto listing = list_impl(docs_root, Json::object());
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const Json& entry : (*listing)["entries"]) names.push_back(entry["path"]);
  // Escaping and broken links are left out of the listing, while the link to the root is kept and
  // shown under the root's own empty relative path.
  EXPECT_EQ(names, (std::vector<std::string>{"a.md", "guide", ""}));  // "top" is the root itself

  auto recursive = list_impl(docs_root, Json{{"recursive", true}});
  ASSERT_TRUE(recursive);
  names.clear();
  for (const Json& entry : (*recursive)["entries"]) names.push_back(entry["path"]);
  // The recursive listing has only the two files: neither the `guide` directory entry nor anything
  // through `top` appears.
  EXPECT_EQ(names, (std::vector<std::string>{"a.md", "guide/intro.md"}));

  // Several paths at once: the good one is read, and each refused one is reported in `errors` in
  // the order given instead of failing the call.
  auto many = read_many_impl(docs_root, Json{{"paths", {"out.md", "sib.md", "a.md"}}});
  ASSERT_TRUE(many);
  EXPECT_EQ((*many)["documents"].size(), 1u);
  EXPECT_EQ((*many)["errors"][0]["error"], "path escapes docs root: out.md");
  EXPECT_EQ((*many)["errors"][1]["error"], "path escapes docs root: sib.md");
}

TEST_F(WholeTree, LinksInsideStillWork) {
  // An absolute link whose target is inside the root is allowed, and the reply gives the target's
  // canonical relative path.
  link("alias-abs.md", docs() / "guide/intro.md");  // an absolute link that stays inside
  auto result = read_impl(root(), Json{{"path", "alias-abs.md"}});
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ((*result)["path"], "guide/intro.md");
  EXPECT_EQ((*result)["content"], "# Intro\n");
}

TEST_F(WholeTree, OddNamesInsideTheTreeAreReadAndShownSafely) {
  // A name with byte 0xFF, which is not valid UTF-8.
  write("bad\xFF.md", "odd\n");
  write("line\nbreak.md", "newline\n");
  // 251 bytes plus ".md" make 254, just under the 255-byte name limit.
  const std::string longest(251, 'l');
  write(longest + ".md", "long\n");
  auto listing = list_impl(root(), Json::object());
  ASSERT_TRUE(listing);
  // Dumping JSON with invalid UTF-8 throws under default error handling, so a dump that does not
  // throw shows the names were repaired.
  EXPECT_NO_THROW((void)(*listing).dump());  // repaired names are valid UTF-8
  bool saw_bad = false;
  // The 0xFF byte appears as U+FFFD, encoded EF BF BD.
  for (const Json& entry : (*listing)["entries"]) saw_bad |= entry["path"] == "bad\xEF\xBF\xBD.md";
  EXPECT_TRUE(saw_bad);
  EXPECT_EQ(read_impl(root(), Json{{"path", "line\nbreak.md"}}).value()["content"], "newline\n");
  EXPECT_EQ(read_impl(root(), Json{{"path", longest + ".md"}}).value()["content"], "long\n");
  // The repaired name shown to the model does not name the file.
  EXPECT_EQ(message_of(read_impl(root(), Json{{"path", "bad\xEF\xBF\xBD.md"}})),
            "path does not exist inside docs root: bad\xEF\xBF\xBD.md");
}

// A directory on the checked path is swapped for a link out of the tree after the check.
class SwappedAfterCheck : public DocsTree {
 protected:
  // Paths are resolved while the tree is intact and kept for the tests, which change the tree
  // afterwards.
  void SetUp() override {
    DocsTree::SetUp();
    write("sub/a.md", "inside\n");
    tmp_.write("outside/a.md", "OUTSIDE SECRET\n");
    // Built only after the files exist, which is why it is held in an optional.
    docs_root_.emplace(root());
    checked_file_ = docs_root_->resolve_existing("sub/a.md").value();
    checked_dir_ = docs_root_->resolve_existing("sub").value();
  }

  // The real directory is kept under another name, and `sub` becomes a relative link to `outside`.
  // The assertion checks that `sub/a.md` now really leads to the outside file, so a refusal later
  // is meaningful.
  void swap_directory() {
    fs::rename(docs() / "sub", docs() / "sub-old");
    fs::create_symlink("../outside", docs() / "sub");
    ASSERT_EQ(fs::canonical(docs() / "sub/a.md"), fs::canonical(tmp_.path() / "outside/a.md"));
  }

  // The file itself becomes an absolute link to the outside file, while the directory stays real.
  void swap_file() {
    fs::remove(docs() / "sub/a.md");
    fs::create_symlink(tmp_.path() / "outside/a.md", docs() / "sub/a.md");
  }

  std::optional<DocsRoot> docs_root_;
  fs::path checked_file_;
  fs::path checked_dir_;
};

TEST_F(SwappedAfterCheck, DirectoryLinkIsNotFollowed) {
  swap_directory();
  const DocsRoot& docs_root = *docs_root_;
  // Every access path given the previously checked path must fail rather than follow the new link:
  // reading, stat, open and listing.
  EXPECT_EQ(message_of(read_utf8_prefix(docs_root, checked_file_, 1000)), "reading " + checked_file_.string());
  EXPECT_FALSE(docs_root.stat_beneath(checked_file_));
  EXPECT_FALSE(open_regular_file(docs_root.open(), checked_file_));
  EXPECT_EQ(message_of(list_directory(docs_root.open(), checked_dir_)), "listing " + checked_dir_.string());
}

TEST_F(SwappedAfterCheck, FileLinkIsNotFollowed) {
  swap_file();
  EXPECT_EQ(message_of(read_utf8_prefix(*docs_root_, checked_file_, 1000)), "reading " + checked_file_.string());
  EXPECT_FALSE(docs_root_->stat_beneath(checked_file_));
}

// A FIFO opened for reading blocks until a writer appears, so this test would hang if the reader
// opened it in blocking mode.
TEST_F(SwappedAfterCheck, PipeIsRefusedWithoutWaitingForAWriter) {
  fs::remove(docs() / "sub/a.md");
  ASSERT_EQ(::mkfifo((docs() / "sub/a.md").c_str(), 0600), 0);
  EXPECT_EQ(message_of(read_utf8_prefix(*docs_root_, checked_file_, 1000)), "reading " + checked_file_.string());
}

// Resolving the name afresh after the swap sees the link and reports an escape.
TEST_F(SwappedAfterCheck, ToolsGivenTheNameAfterTheSwapRefuseIt) {
  swap_directory();
  EXPECT_EQ(message_of(read_impl(*docs_root_, Json{{"path", "sub/a.md"}})), "path escapes docs root: sub/a.md");
}

// `open_beneath` refuses an absolute path outside the root, a path that climbs with `..`, and a
// path into the sibling whose name shares the root's prefix.
TEST_F(SwappedAfterCheck, RefusesPathsNotUnderTheRoot) {
  const fs::path outside = fs::canonical(tmp_.path() / "outside/a.md");
  EXPECT_FALSE(docs_root_->open_beneath(outside, O_RDONLY));
  EXPECT_FALSE(docs_root_->open_beneath(docs_root_->root() / "../outside/a.md", O_RDONLY));
  EXPECT_FALSE(docs_root_->open_beneath(fs::canonical(tmp_.path() / "docs-secret/secret.md"), O_RDONLY));
}

// Here the root's parent is swapped: `real` becomes a link to `elsewhere`, which holds a file at
// the same relative path. Reading, stat and walking must all fail instead of serving the other
// tree.
TEST(RootSwappedAfterCheck, LinkInPlaceOfTheRootIsNotFollowed) {
  testing::TempDir tmp;
  tmp.write("real/docs/a.md", "inside\n");
  tmp.write("elsewhere/docs/a.md", "OUTSIDE SECRET\n");
  auto docs_root = DocsRoot::make(tmp.path() / "real/docs");
  ASSERT_TRUE(docs_root);
  const fs::path checked = docs_root->resolve_existing("a.md").value();
  fs::rename(tmp.path() / "real", tmp.path() / "real-old");
  fs::create_symlink("elsewhere", tmp.path() / "real");
  EXPECT_EQ(message_of(read_utf8_prefix(*docs_root, checked, 100)), "reading " + checked.string());
  EXPECT_FALSE(docs_root->stat_beneath(checked));
  EXPECT_FALSE(walk_files(*docs_root, docs_root->root(), 10));
}

// Both ways of opening under a directory refuse every link on the way, so they give the same
// guarantee whether or not the kernel has openat2.
class OpenUnder : public SwappedAfterCheck, public ::testing::WithParamInterface<detail::OpenMethod> {
 protected:
  // Opens the root as an `O_PATH` directory and opens `rel` under it by the chosen method. At most
  // 64 bytes are read, and a read error gives an empty string.
  Result<std::string> read_through(std::string_view rel) {
    UniqueFd root_fd{::open(docs_root_->root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    auto fd = detail::open_under(root_fd.get(), rel, O_RDONLY, GetParam());
    if (!fd) return std::unexpected(fd.error());
    char buffer[64] = {};
    const ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
    return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
  }

  // `sub/a.md` is a plain file, so a failed probe with `Openat2` means that method is unavailable,
  // and those cases are skipped rather than failed.
  void SetUp() override {
    SwappedAfterCheck::SetUp();
    UniqueFd root_fd{::open(docs_root_->root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    auto probe = detail::open_under(root_fd.get(), "sub/a.md", O_RDONLY, GetParam());
    if (!probe && GetParam() == detail::OpenMethod::Openat2)
      GTEST_SKIP() << "no openat2 here: " << probe.error().message();
  }
};

TEST_P(OpenUnder, OpensPlainPathsAndRefusesLinks) {
  EXPECT_EQ(read_through("sub/a.md").value(), "inside\n");
  EXPECT_EQ(read_through("./sub//a.md").value(), "inside\n");
  // A `..` component is refused even though the path stays inside.
  EXPECT_FALSE(read_through("sub/../sub/a.md"));
  EXPECT_FALSE(read_through("/etc/hostname"));
  link("inside-link.md", "sub/a.md");
  EXPECT_FALSE(read_through("inside-link.md"));  // even a link that stays inside: paths are canonical
  swap_file();
  EXPECT_FALSE(read_through("sub/a.md"));
  fs::remove(docs() / "sub/a.md");
  swap_directory();
  EXPECT_FALSE(read_through("sub/a.md"));
  UniqueFd root_fd{::open(docs_root_->root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  EXPECT_FALSE(detail::open_under(root_fd.get(), "sub", O_PATH, GetParam()));  // O_PATH would open a link itself
}

// Each test runs once per method; `Automatic` also covers whichever choice it makes at run time.
INSTANTIATE_TEST_SUITE_P(Methods, OpenUnder,
                         ::testing::Values(detail::OpenMethod::Openat2, detail::OpenMethod::Stepwise,
                                           detail::OpenMethod::Automatic),
                         [](const auto& info) {
                           // Gives readable test names; any value besides the first two is named
                           // `Automatic`.
                           switch (info.param) {
                             case detail::OpenMethod::Openat2: return std::string{"Openat2"};
                             case detail::OpenMethod::Stepwise: return std::string{"Stepwise"};
                             default: return std::string{"Automatic"};
                           }
                         });

}  // namespace
}  // namespace zorv::docs
