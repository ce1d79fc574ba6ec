#pragma once
// The files docs_search and docs_outline look at, and the limits they share.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "tools/confinement/docs_root.hpp"

namespace zorv::docs {

// Both tools look at no more than this many files of a walk, skip text files larger than
// this many bytes, and read files with this byte limit.
inline constexpr std::uint64_t kMaxWalkedFiles = 20000;
inline constexpr std::uint64_t kMaxTextFileBytes = 512000;

// The file itself when `start` is a regular file, otherwise the walk below the directory.
struct Candidates {
  std::vector<std::filesystem::path> files;
  bool single_file = false;
};

Result<Candidates> candidates(const OpenedRoot& root, const std::filesystem::path& start);

}  // namespace zorv::docs
