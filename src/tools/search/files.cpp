/*
 * Turns a search start into the list of files to search: a regular file is returned alone and
 * marked single, and anything else is walked for at most kMaxWalkedFiles files.
 */
#include "tools/search/files.hpp"

#include <sys/stat.h>

#include "tools/confinement/walk.hpp"

namespace zorv::docs {
namespace fs = std::filesystem;

Result<Candidates> candidates(const OpenedRoot& root, const fs::path& start) {
  const auto status = root.stat_beneath(start);
  if (status && S_ISREG(status->st_mode)) return Candidates{{start}, true};
  auto files = walk_files(root, start, kMaxWalkedFiles);
  if (!files) return std::unexpected(std::move(files.error()));
  return Candidates{std::move(*files), false};
}

}  // namespace zorv::docs
