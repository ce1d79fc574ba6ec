#pragma once
// A scratch directory for tests: made with mkdtemp under the system's temporary directory, removed
// with everything in it when the object goes away. Small trees are built in it with the helpers.

#include <filesystem>
#include <string_view>

namespace zorv::testing {

class TempDir {
 public:
  // The directory's name is `prefix` followed by a unique suffix.
  explicit TempDir(std::string_view prefix = "zorv-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `rel`, creating the directories on the way.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const;
  std::filesystem::path mkdir(const std::filesystem::path& rel) const;
  // A symbolic link at `rel` whose target is `target` exactly as given.
  std::filesystem::path link(const std::filesystem::path& rel, const std::filesystem::path& target) const;

 private:
  std::filesystem::path path_;
};

}  // namespace zorv::testing
