#pragma once
// The bodies of docs_search and docs_outline, and the Markdown heading test they share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "tools/docs_root.hpp"

namespace zorv::docs {

// Both tools look at no more than this many files of a walk, skip text files larger than
// this many bytes, and read files with this byte limit.
inline constexpr std::uint64_t kMaxWalkedFiles = 20000;
inline constexpr std::uint64_t kMaxTextFileBytes = 512000;

struct Heading {
  std::uint64_t level = 0;
  std::string text;
  bool operator==(const Heading&) const = default;
};

// A line of one to six `#` (after any leading white space) followed by white space or nothing;
// the text is what follows, trimmed, without trailing `#`, trimmed again, and must not be empty.
std::optional<Heading> markdown_heading(std::string_view line);

// docs_search: lines of the text documents under `path` (default the root; a file searches only
// that file) that contain `query` (required, trimmed, ASCII case-insensitive); at most
// `max_matches` (default 50, 1 to 500). Result: {matches: [{is_index, line, path, snippet}],
// query, searched_files, truncated}.
// A tree of many documents is searched by several threads at once (one per processor the
// process may run on, at most 16, and no more than one per eight candidates); the result is
// the same as one thread's.
Result<Json> search_impl(const DocsRoot& root, Json args);

// docs_outline: the headings of one text document or of the text documents under a directory,
// at most `max_documents` documents (default 100, 1 to 1000) and `max_headings` headings
// (default 1000, 1 to 5000). Result: {documents: [{headings: [{level, line, text}], is_index,
// path, truncated}], searched_files, truncated}.
Result<Json> outline_impl(const DocsRoot& root, Json args);

namespace detail {

// `search_impl` with the number of searching threads given: 1 searches on the calling thread
// alone; 0 chooses as `search_impl` does.
Result<Json> search_with_threads(const DocsRoot& root, Json args, unsigned threads);

// The threads a search of a large tree uses: the processors this process may run on, at most 16.
unsigned default_search_threads();

}  // namespace detail

}  // namespace zorv::docs
