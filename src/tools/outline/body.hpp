#pragma once
// The body of docs_outline, and the Markdown heading test it applies to each line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "tools/confinement/docs_root.hpp"

namespace zorv::docs {

struct Heading {
  std::uint64_t level = 0;
  std::string text;
  bool operator==(const Heading&) const = default;
};

// A line of one to six `#` (after any leading white space) followed by white space or nothing;
// the text is what follows, trimmed, without trailing `#`, trimmed again, and must not be empty.
std::optional<Heading> markdown_heading(std::string_view line);

// docs_outline: the headings of one text document or of the text documents under a directory,
// at most `max_documents` documents (default 100, 1 to 1000) and `max_headings` headings
// (default 1000, 1 to 5000). Result: {documents: [{headings: [{level, line, text}], is_index,
// path, truncated}], searched_files, truncated}.
Result<Json> outline_impl(const DocsRoot& root, Json args);

}  // namespace zorv::docs
