/*
 * Makes a unique scratch directory with mkdtemp and deletes the whole tree when destroyed. The
 * helpers make files, directories and symbolic links under it and return the path they created,
 * which lies under path_.
 */
#include "temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zorv::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern must be a writable buffer and
  // afterwards holds the final name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Directories made unreadable by a test must be opened up again to be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Linked directories are skipped so permissions outside the tree stay as they were; the
    // error_code overloads keep the destructor from throwing.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

fs::path TempDir::write(const fs::path& rel, std::string_view content) const {
  const auto target = path_ / rel;
  fs::create_directories(target.parent_path());
  // trunc replaces an existing file's contents.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return target;
}

fs::path TempDir::mkdir(const fs::path& rel) const {
  fs::create_directories(path_ / rel);
  return path_ / rel;
}

fs::path TempDir::link(const fs::path& rel, const fs::path& target) const {
  fs::create_directories((path_ / rel).parent_path());
  // The target is stored unresolved and read relative to the link's own directory, so
  // link("sub/loop", "..") points at the root.
  fs::create_symlink(target, path_ / rel);
  return path_ / rel;
}

}  // namespace zorv::testing
