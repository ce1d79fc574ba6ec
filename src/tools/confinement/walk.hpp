#pragma once
// Directory listings under the docs root: one directory's sorted entries, and the bounded
// breadth-first walk over every regular file below a directory.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tools/confinement/docs_root.hpp"
#include "tools/confinement/unique_fd.hpp"

namespace zorv::docs {

// The entries of one directory (without `.` and `..`), sorted by their raw name bytes, and a
// descriptor of the directory for looking at them.
struct DirectoryListing {
  UniqueFd fd;
  std::vector<std::string> names;
  std::vector<unsigned char> types;  // each name's `d_type` as the directory reported it (DT_UNKNOWN if it did not)
};

// Lists a canonical directory under the root. Fails with "listing {}" when it cannot be opened
// and with "reading directory entries for {}" when its entries cannot be read.
Result<DirectoryListing> list_directory(const OpenedRoot& root, const std::filesystem::path& dir);

// One entry of a listing, by its canonical path, with its metadata when that came for free.
struct CanonicalEntry {
  std::filesystem::path path;
  std::optional<struct stat> status;  // the entry's own metadata when it is not a link
};

// The canonical path of the entry `name` of the canonical directory `dir`; nothing when it cannot
// be canonicalized or resolves outside the root.
std::optional<CanonicalEntry> canonical_entry(const DocsRoot& root, const DirectoryListing& listing,
                                              const std::filesystem::path& dir, const std::string& name);

// Every regular file under `start`, breadth-first: a directory's own files by name, then those of
// its subdirectories level by level. Returns canonical paths inside the root, at most `limit` of
// them (a limit of 0 acts as 1). A directory already queued is not queued again, so links that
// lead back up the tree do not make the walk loop. Entries that cannot be examined are skipped.
// An entry that the directory reports as a file or a directory is taken as such without looking
// at its metadata; links and entries of unknown type are looked at.
Result<std::vector<std::filesystem::path>> walk_files(const DocsRoot& root, const std::filesystem::path& start,
                                                      std::uint64_t limit);
Result<std::vector<std::filesystem::path>> walk_files(const OpenedRoot& root, const std::filesystem::path& start,
                                                      std::uint64_t limit);

}  // namespace zorv::docs
