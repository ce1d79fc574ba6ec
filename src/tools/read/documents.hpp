#pragma once
// The bodies of docs_read and docs_read_many.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "tools/confinement/docs_root.hpp"

namespace zorv::docs {

// docs_read: one document (`path`, required) cut to `max_bytes` (default 200000, 1 to 1000000).
Result<Json> read_impl(const DocsRoot& root, Json args);

// One document object {bytes_returned, content, is_index, path, truncated}: a regular file under
// the root, reported under its canonical relative path, its text cut to `limit` bytes.
Result<Json> read_document(const DocsRoot& root, std::string_view rel, std::uint64_t limit);

// docs_read_many: the first `max_documents` (default 50, 1 to 50) of `paths`, each cut to
// `max_bytes_per_document` (default 200000, 1 to 1000000); a failing element becomes an error
// entry. Result: {documents, errors: [{error, path}], truncated}.
Result<Json> read_many_impl(const DocsRoot& root, Json args);

}  // namespace zorv::docs
