#pragma once
// The docs root: the one directory tree the docs tools may look at, and the confinement of every
// path a model sends to it.
//
// Paths taken from the model are relative to the root; `resolve_existing` turns them into
// canonical absolute paths proven to lie inside it. Every later look at such a path (its
// metadata, its contents, its directory listing) goes through `open_beneath`, which opens it
// relative to the root without following any symbolic link, so a link swapped in after the check
// cannot lead outside the tree.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tools/confinement/unique_fd.hpp"

namespace zorv::docs {

class OpenedRoot;

class DocsRoot {
 public:
  // Canonicalizes `dir` and checks that it is a directory.
  static Result<DocsRoot> make(const std::filesystem::path& dir);

  // The canonical root: absolute, with every link, `.` and `..` resolved.
  const std::filesystem::path& root() const { return *root_; }

  // The canonical absolute path of an existing entry inside the root. `rel` is trimmed of white
  // space; absent or blank means the root itself. Refuses absolute paths, `..` anywhere, and
  // paths that resolve outside the root through a link.
  Result<std::filesystem::path> resolve_existing(std::optional<std::string_view> rel) const;

  // The root-relative slash form of a path under the root; the root itself gives "".
  Result<std::string> rel_path(const std::filesystem::path& path) const;

  // Whether `path` is the root or lies below it, compared component by component.
  bool contains(const std::filesystem::path& path) const;

  // Opens the root directory itself, for looking at many paths under it in one operation. The
  // canonical root holds no link either: one found on the way to it means the root, or a
  // directory above it, was swapped since it was canonicalized; the handle then fails every open.
  OpenedRoot open() const;

  // `open().open_beneath(path, flags)`.
  Result<UniqueFd> open_beneath(const std::filesystem::path& path, int flags) const;

  // `open().stat_beneath(path)`.
  Result<struct stat> stat_beneath(const std::filesystem::path& path) const;

 private:
  explicit DocsRoot(std::shared_ptr<const std::filesystem::path> root) : root_(std::move(root)) {}

  std::shared_ptr<const std::filesystem::path> root_;
};

// The canonical absolute form of `path`: every link, `.` and `..` resolved by the operating
// system. Fails when nothing is there, a link is broken, or the path holds a NUL byte.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The docs root held open for the length of one operation.
class OpenedRoot {
 public:
  const DocsRoot& docs_root() const { return root_; }

  // Opens a path under the root with the given open(2) flags, resolving it component by component
  // from the root without following symbolic links. Meant for canonical paths from
  // `resolve_existing` or `walk_files`: a link found on the way now means the tree changed since
  // the path was checked, and the open fails.
  Result<UniqueFd> open_beneath(const std::filesystem::path& path, int flags) const;

  // Metadata of a path under the root, looked up as `open_beneath` does.
  Result<struct stat> stat_beneath(const std::filesystem::path& path) const;

 private:
  friend class DocsRoot;
  OpenedRoot(DocsRoot root, Result<UniqueFd> fd) : root_(std::move(root)), fd_(std::move(fd)) {}

  DocsRoot root_;
  Result<UniqueFd> fd_;
};

namespace detail {

enum class OpenMethod {
  Automatic,  // openat2 where the kernel has it, otherwise step by step
  Openat2,    // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS
  Stepwise,   // one openat(..., O_NOFOLLOW) per component
};

// Opens the relative path `rel` (plain components only) under `dir_fd` without following links.
Result<UniqueFd> open_under(int dir_fd, std::string_view rel, int flags, OpenMethod method);

// `open_under(dir_fd, rel, flags, OpenMethod::Automatic)` for a non-empty `rel` of plain
// components only (no empty, `.` or `..` component), which is not checked again; copies nothing.
Result<UniqueFd> open_plain_under(int dir_fd, const char* rel, int flags);

}  // namespace detail

}  // namespace zorv::docs
