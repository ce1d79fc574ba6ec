#pragma once
// The bodies of docs_read_range and docs_read_range_many: windows of lines from documents.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "tools/confinement/docs_root.hpp"

namespace zorv::docs {

// docs_read_range: lines `start_line` (required, at least 1) to `end_line` (optional) of `path`
// (required), at most `max_lines` (default 200, 1 to 5000) lines and `max_bytes` (default
// 200000, 1 to 1000000) bytes of content.
Result<Json> read_range_impl(const DocsRoot& root, Json args);

// One range document {bytes_returned, content, end_line, is_index, path, start_line,
// total_lines, truncated}. The file is streamed: only the window's text, up to the byte limit,
// is kept, while every line is counted.
Result<Json> read_range_document(const DocsRoot& root, std::string_view rel, std::uint64_t start_line,
                                 std::optional<std::uint64_t> end_line, std::uint64_t max_lines,
                                 std::uint64_t max_bytes);

// docs_read_range_many: the first `max_ranges` (default 50, 1 to 50) elements of `ranges`, each
// {path, start_line, end_line?, max_lines?} cut to `max_bytes_per_range` (default 200000, 1 to
// 1000000); a failing element becomes an error entry. Result: {documents, errors, truncated}.
Result<Json> read_range_many_impl(const DocsRoot& root, Json args);

}  // namespace zorv::docs
