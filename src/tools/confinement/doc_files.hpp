#pragma once
// What the docs tools need to know about single documents: whether a file is a text document or
// an index document, and how to read a bounded prefix of one as UTF-8 text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "tools/confinement/docs_root.hpp"
#include "tools/confinement/unique_fd.hpp"

namespace zorv::docs {

// True when the file name's extension, ASCII-lower-cased, is one of md, mdx, txt, rst, adoc,
// json, yaml, yml, toml. A name whose only dot is its first character has no extension.
bool looks_textual(const std::filesystem::path& path);

// True when the last component of a relative slash path is exactly "AI_INDEX.md".
bool is_ai_index(std::string_view rel);

// Opens a canonical path under the root for reading and checks that it is a regular file. Never
// blocks on a pipe or device swapped in after the path was checked.
Result<UniqueFd> open_regular_file(const OpenedRoot& root, const std::filesystem::path& path);

// The first `limit` bytes of a file as UTF-8 text (invalid sequences, also one cut by the limit,
// become U+FFFD) and whether the file holds more. Reads at most `limit` + 1 bytes. Fails with
// "reading {}".
Result<TextPrefix> read_utf8_prefix(const DocsRoot& root, const std::filesystem::path& path, std::uint64_t limit);
Result<TextPrefix> read_utf8_prefix(const OpenedRoot& root, const std::filesystem::path& path, std::uint64_t limit);

// Reads the text documents that a search or an outline looks at, one after another, into one
// buffer that it keeps: one open, one fstat and the reads per document, and no allocation after
// the first.
class TextDocumentReader {
 public:
  // A document's first bytes as they are in the file (not repaired), valid until the next read,
  // and whether the file holds more.
  struct Document {
    std::string_view bytes;
    bool truncated = false;
  };

  // Leaves out files longer than `max_file_bytes`; reads at most `limit` bytes of a document
  // (and one more to know whether there are more). `limit` + 1 bytes are allocated once.
  TextDocumentReader(std::uint64_t max_file_bytes, std::uint64_t limit);

  // Nothing when `path` does not look textual (`looks_textual`), is not a regular file, is
  // longer than the size limit, or cannot be examined; otherwise its first bytes. Fails with
  // "reading {}" when a file that is a text document by those tests cannot be opened or read.
  // The same as `stat_beneath` followed by `read_utf8_prefix` (before the repair), with the
  // metadata taken from the opened file: only when the open fails is the path looked up again, to
  // tell a file to leave out from one that cannot be read.
  Result<std::optional<Document>> read(const OpenedRoot& root, const std::filesystem::path& path);

 private:
  std::uint64_t max_file_bytes_;
  std::uint64_t limit_;
  std::unique_ptr<char[]> buffer_;  // `limit_` + 1 bytes, made at the first read
};

}  // namespace zorv::docs
