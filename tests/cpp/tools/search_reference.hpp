#pragma once
// The line-by-line docs_search and docs_outline as they were before the one-pass search, kept as
// the oracle that the differential tests compare the tools with. Not part of the library.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "tools/confinement/docs_root.hpp"

namespace zorv::docs::reference {

// docs_search line by line: each candidate stat'ed, read into a UTF-8-repaired
// string, lower-cased whole, split into lines, and each line searched.
Result<Json> search_impl(const DocsRoot& root, Json args);

// docs_outline as it was: each candidate stat'ed, read into a repaired string and split into lines.
Result<Json> outline_impl(const DocsRoot& root, Json args);

// The line rule alone over one document's raw bytes: the (number, snippet) of each matching line.
std::vector<std::pair<std::uint64_t, std::string>> matching_lines(std::string_view bytes, std::string_view needle);

}  // namespace zorv::docs::reference
