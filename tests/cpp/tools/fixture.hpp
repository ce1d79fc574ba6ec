#pragma once
// The docs tree fixture: a scratch directory (the shared TempDir) holding a docs root and what lies
// beside it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "temp_dir.hpp"
#include "tools/confinement/docs_root.hpp"

namespace zorv::docs::testing {

using zorv::testing::TempDir;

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
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const {
    return tmp_.write("docs" / rel, content);
  }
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
