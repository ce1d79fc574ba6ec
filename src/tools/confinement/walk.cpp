/*
 * Lists one directory beneath the opened root and walks a tree of them breadth-first for regular
 * files. `list_directory` returns sorted names and types along with the directory's descriptor.
 * `canonical_entry` uses that descriptor to tell links from plain entries. `walk_files` queues
 * canonical directory paths in a deque, skips any already seen, and returns as soon as the file
 * count reaches the limit.
 */
#include "tools/confinement/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_set>

#include "tools/confinement/path_text.hpp"

namespace zorv::docs {
namespace fs = std::filesystem;

Result<DirectoryListing> list_directory(const OpenedRoot& root, const fs::path& dir) {
  auto fd = root.open_beneath(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(std::move(fd.error()).context("listing " + display_path(dir)));
  // The stream takes a descriptor of its own; ours stays open for looking at the entries.
  const int stream_fd = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
  if (stream_fd < 0) return std::unexpected(Error{os_error_text(errno)}.context("listing " + display_path(dir)));
  // If fdopendir fails, the duplicate descriptor is still ours, so it is closed here after errno
  // is saved; on success, closedir releases it.
  DIR* stream = ::fdopendir(stream_fd);
  if (stream == nullptr) {
    const int error_number = errno;
    ::close(stream_fd);
    return std::unexpected(Error{os_error_text(error_number)}.context("listing " + display_path(dir)));
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int error_number = errno;
      ::closedir(stream);
      if (error_number != 0) {
        return std::unexpected(
            Error{os_error_text(error_number)}.context("reading directory entries for " + display_path(dir)));
      }
      break;
    }
    const std::string_view name{entry->d_name};
    if (name == "." || name == "..") continue;
    entries.emplace_back(name, entry->d_type);
  }
  // Pairs sort by name bytes first, and names are unique in a directory, so the type never decides
  // the order.
  std::sort(entries.begin(), entries.end());
  DirectoryListing listing{std::move(*fd), {}, {}};
  listing.names.reserve(entries.size());
  listing.types.reserve(entries.size());
  for (auto& [name, type] : entries) {
    listing.names.push_back(std::move(name));
    listing.types.push_back(type);
  }
  return listing;
}

std::optional<CanonicalEntry> canonical_entry(const DocsRoot& root, const DirectoryListing& listing,
                                              const fs::path& dir, const std::string& name) {
  struct stat own {};
  // The entry is examined through the listing's descriptor without following links, so a link
  // shows up as a link.
  if (::fstatat(listing.fd.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // An entry that is not a link, in a canonical directory, is canonical as it stands.
  if (!S_ISLNK(own.st_mode)) return CanonicalEntry{dir / name, own};
  // A link is resolved by the operating system and kept only if its target lies inside the root;
  // status stays empty because the link's own metadata says nothing of its target.
  auto target = canonical_path(dir / name);
  if (!target || !root.contains(*target)) return std::nullopt;
  return CanonicalEntry{std::move(*target), std::nullopt};
}

Result<std::vector<fs::path>> walk_files(const DocsRoot& root, const fs::path& start, std::uint64_t limit) {
  return walk_files(root.open(), start, limit);
}

Result<std::vector<fs::path>> walk_files(const OpenedRoot& root, const fs::path& start, std::uint64_t limit) {
  auto first = canonical_path(start);
  if (!first) return std::unexpected(std::move(first.error()).context("listing " + display_path(start)));
  std::vector<fs::path> files;
  std::deque<fs::path> queue{*first};
  // Every queued path is canonical, so comparing their bytes in the set catches a link back to a
  // directory already queued.
  std::unordered_set<std::string> queued{first->native()};
  while (!queue.empty()) {
    const fs::path dir = std::move(queue.front());
    queue.pop_front();
    auto listing = list_directory(root, dir);
    if (!listing) return std::unexpected(std::move(listing.error()));
    for (std::size_t index = 0; index < listing->names.size(); ++index) {
      const std::string& name = listing->names[index];
      // A plain file or directory in a canonical directory is canonical as it stands, and its
      // type is all the walk needs.
      const unsigned char type = listing->types[index];
      if (type == DT_REG) {
        files.push_back(dir / name);
        // The limit is checked after the push, so a limit of 0 still returns one file.
        if (files.size() >= limit) return files;
        continue;
      }
      if (type == DT_DIR) {
        fs::path sub = dir / name;
        if (queued.insert(sub.native()).second) queue.push_back(std::move(sub));
        continue;
      }
      auto entry = canonical_entry(root.docs_root(), *listing, dir, name);
      if (!entry) continue;
      if (!entry->status) {
        // The target of a link is statted beneath the root; one that cannot be looked at is
        // skipped.
        auto status = root.stat_beneath(entry->path);
        if (!status) continue;
        entry->status = *status;
      }
      if (S_ISDIR(entry->status->st_mode)) {
        if (queued.insert(entry->path.native()).second) queue.push_back(std::move(entry->path));
      } else if (S_ISREG(entry->status->st_mode)) {
        files.push_back(std::move(entry->path));
        if (files.size() >= limit) return files;
      }
    }
  }
  return files;
}

}  // namespace zorv::docs
