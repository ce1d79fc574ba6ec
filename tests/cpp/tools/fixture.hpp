#pragma once
// A scratch directory for docs tests: made with mkdtemp, removed with everything in it when the
// fixture goes away. Tests build small trees in it with the helpers below.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "tools/docs_root.hpp"

namespace zorv::docs::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-docs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // Directories made unreadable by a test must be opened up again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `rel`, creating the directories on the way.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const {
    const auto target = path_ / rel;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return target;
  }

  std::filesystem::path mkdir(const std::filesystem::path& rel) const {
    std::filesystem::create_directories(path_ / rel);
    return path_ / rel;
  }

  // A symbolic link at `rel` whose target is `target` exactly as given.
  std::filesystem::path link(const std::filesystem::path& rel, const std::filesystem::path& target) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::filesystem::create_symlink(target, path_ / rel);
    return path_ / rel;
  }

 private:
  std::filesystem::path path_;
};

// A scratch directory holding the docs root "docs", a sibling "docs-secret" whose name begins
// with the root's name, and a directory "outside".
class DocsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.mkdir("docs");
    tmp_.write("docs-secret/secret.md", "# Secret\nsecret line\n");
    tmp_.write("outside/passwd.md", "# Outside\nroot:x:0:0\n");
  }

  std::filesystem::path docs() const { return tmp_.path() / "docs"; }
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const { return tmp_.write("docs" / rel, content); }
  std::filesystem::path mkdir(const std::filesystem::path& rel) const { return tmp_.mkdir("docs" / rel); }
  std::filesystem::path link(const std::filesystem::path& rel, const std::filesystem::path& target) const {
    return tmp_.link("docs" / rel, target);
  }

  DocsRoot root() const {
    auto root = DocsRoot::make(docs());
    if (!root) throw std::runtime_error(root.error().describe());
    return *root;
  }

  TempDir tmp_;
};

// The outermost message of a failed result, or a marker when it succeeded.
template <class T>
std::string message_of(const Result<T>& result) {
  return result ? std::string{"<succeeded>"} : result.error().message();
}

}  // namespace zorv::docs::testing
