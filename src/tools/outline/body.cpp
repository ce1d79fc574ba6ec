/*
 * Produces docs_outline: finds the candidate documents under the resolved path, reads each with
 * one shared reader, repairs it to UTF-8 and scans its lines for Markdown headings. The document
 * and heading counters span all files, so both limits bound the whole result.
 */
#include "tools/outline/body.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "base/text.hpp"
#include "tools/confinement/doc_files.hpp"
#include "tools/search/files.hpp"
#include "tools/search/matching.hpp"
#include "tools/table/args.hpp"

namespace zorv::docs {
namespace fs = std::filesystem;

std::optional<Heading> markdown_heading(std::string_view line) {
  const std::string_view start = trim_space_start(line);
  std::size_t level = 0;
  while (level < start.size() && start[level] == '#') ++level;
  if (level == 0 || level > 6) return std::nullopt;
  const std::string_view rest = start.substr(level);
  // A run of `#` joined to text, such as "#tag", is not a heading; a bare "###" passes here but
  // fails below because its text is empty.
  if (!rest.empty() && !starts_with_space(rest)) return std::nullopt;
  std::string_view text = trim_space(rest);
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  text = trim_space(text);
  if (text.empty()) return std::nullopt;
  return Heading{level, std::string(text)};
}

Result<Json> outline_impl(const DocsRoot& docs_root, Json args) {
  auto start = docs_root.resolve_existing(text_arg(args, outline_args::kPath.name));
  if (!start) return std::unexpected(std::move(start.error()));
  const std::uint64_t max_documents = bounded_count(args, outline_args::kMaxDocuments);
  const std::uint64_t max_headings = bounded_count(args, outline_args::kMaxHeadings);

  const OpenedRoot root = docs_root.open();
  auto found = candidates(root, *start);
  if (!found) return std::unexpected(std::move(found.error()));
  const bool single_file = found->single_file;

  TextDocumentReader reader{kMaxTextFileBytes, kMaxTextFileBytes};
  std::string text;  // the document's repaired text, in one buffer for every document
  Json documents = Json::array();
  std::uint64_t searched_files = 0;
  std::uint64_t heading_count = 0;
  bool document_limit = false;
  bool heading_limit = false;
  for (const fs::path& file : found->files) {
    // A single file bypasses the document limit; for a directory, the limit is checked before
    // reading the next file, so only documents actually searched count against it.
    if (!single_file && searched_files >= max_documents) {
      document_limit = true;
      break;
    }
    auto document = reader.read(root, file);
    if (!document) return std::unexpected(std::move(document.error()));
    // A file the reader returns nothing for is skipped and not counted as searched.
    if (!*document) continue;
    ++searched_files;
    auto rel = docs_root.rel_path(file);
    if (!rel) return std::unexpected(std::move(rel.error()));
    text.clear();
    Utf8Repair repair;
    repair.feed((*document)->bytes, text);
    repair.finish(text);

    Json headings = Json::array();
    std::uint64_t number = 0;
    LineCursor lines(text);
    while (const std::optional<std::string_view> line = lines.next()) {
      ++number;
      auto heading = markdown_heading(*line);
      if (!heading) continue;
      if (heading_count >= max_headings) {
        heading_limit = true;
        break;
      }
      ++heading_count;
      headings.push_back(Json{{"level", heading->level}, {"line", number}, {"text", std::move(heading->text)}});
    }
    // Directory outlines leave out documents with no headings; a single file is reported even
    // without any.
    if (single_file || !headings.empty()) {
      const bool is_index = is_ai_index(*rel);
      documents.push_back(Json{{"headings", std::move(headings)},
                               {"is_index", is_index},
                               {"path", std::move(*rel)},
                               {"truncated", (*document)->truncated || heading_limit}});
    }
    // On hitting the heading limit, the partial document is still reported, marked truncated, and
    // no further files are read.
    if (heading_limit) break;
  }
  return Json{{"documents", std::move(documents)},
              {"searched_files", searched_files},
              {"truncated", document_limit || heading_limit}};
}

}  // namespace zorv::docs
