#pragma once
// Paths and operating-system errors as they appear in messages and results: always valid UTF-8,
// whatever bytes the file system holds.

#include <filesystem>
#include <string>

namespace zorv::docs {

// The plain name components of `path` joined by "/": `.`, `..` and the root are dropped, and
// bytes that are not UTF-8 become U+FFFD.
std::string path_to_slash(const std::filesystem::path& path);

// A path as shown in messages: its bytes, with invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The text of an operating-system error number, as attached to failures as their cause.
std::string os_error_text(int error_number);

}  // namespace zorv::docs
