/*
 * Turns paths and errno values into UTF-8 text for messages and results, decoding raw path bytes
 * lossily so any name the file system holds can be shown.
 */
#include "tools/confinement/path_text.hpp"

#include <string_view>
#include <system_error>

#include "base/text.hpp"

namespace zorv::docs {

std::string path_to_slash(const std::filesystem::path& path) {
  const std::string_view native = path.native();
  std::string slashed;
  std::size_t at = 0;
  // The loop runs while `at <= size` so the part after the last slash is taken too; e.g. "/a//b/."
  // gives the parts "", "a", "", "b" and "." and yields "a/b".
  while (at <= native.size()) {
    std::size_t end = native.find('/', at);
    if (end == std::string_view::npos) end = native.size();
    const std::string_view part = native.substr(at, end - at);
    if (!part.empty() && part != "." && part != "..") {
      if (!slashed.empty()) slashed += '/';
      slashed += decode_lossy(part);
    }
    at = end + 1;
  }
  return slashed;
}

std::string display_path(const std::filesystem::path& path) { return decode_lossy(path.native()); }

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace zorv::docs
