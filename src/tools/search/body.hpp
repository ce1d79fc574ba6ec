#pragma once
// The body of docs_search.

#include "base/error.hpp"
#include "base/json.hpp"
#include "tools/confinement/docs_root.hpp"

namespace zorv::docs {

// docs_search: lines of the text documents under `path` (default the root; a file searches only
// that file) that contain `query` (required, trimmed, ASCII case-insensitive); at most
// `max_matches` (default 50, 1 to 500). Result: {matches: [{is_index, line, path, snippet}],
// query, searched_files, truncated}.
// A tree of many documents is searched by several threads at once (one per processor the
// process may run on, at most 16, and no more than one per eight candidates); the result is
// the same as one thread's.
Result<Json> search_impl(const DocsRoot& root, Json args);

namespace detail {

// `search_impl` with the number of searching threads given: 1 searches on the calling thread
// alone; 0 chooses as `search_impl` does.
Result<Json> search_with_threads(const DocsRoot& root, Json args, unsigned threads);

// The threads a search of a large tree uses: the processors this process may run on, at most 16.
unsigned default_search_threads();

}  // namespace detail

}  // namespace zorv::docs
