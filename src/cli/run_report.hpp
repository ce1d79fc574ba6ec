#pragma once
// What `zorv-docs` prints once a run has answered.

#include <string>

#include "app/answer.hpp"

namespace zorv::cli {

// The answer, the documents it came from and a one-line account of the run, for a reader at a
// terminal (the transcript above it shows how the run got there).
std::string answer_report(const docs::DocsAnswer& answer);

// The result object exactly as the Python function returns it, pretty-printed, with a final newline.
std::string answer_json(const docs::DocsAnswer& answer);

// Says which cap stopped the run and which settings raise it, as a line; empty for a run that ended
// on its own. The report ends with it; with --json, where the result object cannot carry it, it
// goes to standard error.
std::string cap_line(const docs::RunMetadata& meta);

}  // namespace zorv::cli
