#pragma once
// The body of docs_list.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "tools/confinement/docs_root.hpp"

namespace zorv::docs {

// docs_list: the entries of a directory (`path`, default the root), or with `recursive` the
// regular files below it breadth-first; at most `max_entries` (default 500, 1 to 2000).
// Result: {entries: [{bytes, is_index, kind, path}], truncated}.
Result<Json> list_impl(const DocsRoot& root, Json args);

}  // namespace zorv::docs
