/*
 * Classifies document files by name and reads bounded prefixes of them through an opened root.
 * Opens go through OpenedRoot::open_beneath with O_NONBLOCK, then fstat on the same descriptor
 * decides whether the file qualifies, so the check and the read apply to one file.
 * read_utf8_prefix collects bytes in a growing string and repairs them as UTF-8.
 * TextDocumentReader reads into one buffer it keeps and returns raw bytes that stay valid only
 * until its next read.
 */
#include "tools/confinement/doc_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "tools/confinement/path_text.hpp"

namespace zorv::docs {
namespace fs = std::filesystem;

namespace {

// The last plain component of a slash path, or nothing.
std::string_view last_component(std::string_view path) {
  // Cutting at the last slash and retrying skips trailing slashes and "." parts: "docs/a.md/"
  // yields "" first, then "a.md"; "a/." yields "a"; "/" yields an empty view.
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!part.empty() && part != ".") return part;
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return {};
}

}  // namespace

bool looks_textual(const fs::path& path) {
  const std::string_view name = last_component(path.native());
  // last_component returns ".." as an ordinary part, so it is refused here.
  if (name.empty() || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  // A trailing dot, as in "notes.", leaves an empty extension, which matches nothing in the list;
  // "README.MD" becomes "md" and matches.
  const std::string extension = ascii_lower(name.substr(dot + 1));
  static constexpr std::array<std::string_view, 9> kTextual{"md",   "mdx",  "txt", "rst", "adoc",
                                                            "json", "yaml", "yml", "toml"};
  return std::find(kTextual.begin(), kTextual.end(), extension) != kTextual.end();
}

// Compared exactly, so "ai_index.md" does not count, unlike the case-insensitive extension test.
bool is_ai_index(std::string_view rel) { return last_component(rel) == "AI_INDEX.md"; }

Result<UniqueFd> open_regular_file(const OpenedRoot& root, const fs::path& path) {
  // O_NONBLOCK: opening a pipe must not wait for a writer.
  auto fd = root.open_beneath(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0) return fail(os_error_text(errno));
  // A directory, FIFO or device is refused here, before any read is tried on it.
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  return fd;
}

Result<TextPrefix> read_utf8_prefix(const DocsRoot& root, const fs::path& path, std::uint64_t limit) {
  return read_utf8_prefix(root.open(), path, limit);
}

Result<TextPrefix> read_utf8_prefix(const OpenedRoot& root, const fs::path& path, std::uint64_t limit) {
  auto fd = open_regular_file(root, path);
  if (!fd) return std::unexpected(std::move(fd.error()).context("reading " + display_path(path)));
  // One byte past the limit tells whether the file is longer.
  const std::uint64_t wanted = limit == UINT64_MAX ? limit : limit + 1;
  std::string bytes;
  std::array<char, 64 * 1024> buffer;
  while (bytes.size() < wanted) {
    // Each read asks for the smaller of the buffer size and what is still wanted: with limit 100,
    // wanted is 101, and a single read of up to 101 bytes can finish.
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), wanted - bytes.size()));
    const ssize_t got = ::read(fd->get(), buffer.data(), ask);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{os_error_text(errno)}.context("reading " + display_path(path)));
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // Example: limit 10 and a 15-byte file read 11 bytes, so truncated is true and the string is cut
  // back to 10 before decoding; a 10-byte file reads 10 bytes and stays whole.
  const bool truncated = bytes.size() > limit;
  if (truncated) bytes.resize(static_cast<std::size_t>(limit));
  return TextPrefix{decode_lossy(bytes), truncated};
}

TextDocumentReader::TextDocumentReader(std::uint64_t max_file_bytes, std::uint64_t limit)
    : max_file_bytes_(max_file_bytes), limit_(limit) {}

Result<std::optional<TextDocumentReader::Document>> TextDocumentReader::read(const OpenedRoot& root,
                                                                             const fs::path& path) {
  using Outcome = std::optional<Document>;
  if (!looks_textual(path)) return Outcome{};
  // The size comes from the file's metadata, not from how many bytes are read, so an oversize file
  // is skipped without being read.
  const auto eligible = [this](const struct stat& status) {
    return S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) <= max_file_bytes_;
  };
  // O_NONBLOCK: opening a pipe swapped in must not wait for a writer.
  auto fd = root.open_beneath(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) {
    // A file that is not a text document to look at is left out whether or not it can be opened.
    const auto status = root.stat_beneath(path);
    // After a failed open the path is examined without opening it. If that also fails, or shows a
    // directory, special file or oversize file, the path is skipped silently. Only an eligible
    // file that would not open becomes an error.
    if (!status || !eligible(*status)) return Outcome{};
    return std::unexpected(std::move(fd.error()).context("reading " + display_path(path)));
  }
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0)
    return std::unexpected(Error{os_error_text(errno)}.context("reading " + display_path(path)));
  if (!eligible(status)) return Outcome{};

  // Allocated at the first document that passes the checks, so a reader that only ever skips files
  // never allocates.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(limit_) + 1);
  // One byte past the limit tells whether the file is longer.
  const std::size_t wanted = static_cast<std::size_t>(limit_) + 1;
  std::size_t got = 0;
  // Reads go straight into the kept buffer at offset got, with no intermediate string.
  while (got < wanted) {
    const ssize_t count = ::read(fd->get(), buffer_.get() + got, wanted - got);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{os_error_text(errno)}.context("reading " + display_path(path)));
    }
    if (count == 0) break;
    got += static_cast<std::size_t>(count);
  }
  const bool truncated = got > limit_;
  // The view points into buffer_, so the next call to read overwrites the bytes it shows.
  return Outcome{
      Document{std::string_view{buffer_.get(), truncated ? static_cast<std::size_t>(limit_) : got}, truncated}};
}

}  // namespace zorv::docs
