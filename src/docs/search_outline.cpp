/*
 * Implements two tools over a documentation root: a case-insensitive line search and an outline of
 * Markdown headings. Both resolve an optional start path and gather candidates. A start that is a
 * regular file is the only candidate; otherwise the candidates are a walk below it. Each candidate
 * that is not a regular, textual file within kMaxTextFileBytes is skipped. Each remaining one is
 * loaded as a UTF-8 prefix plus its root-relative path. A failure to resolve, walk or load ends
 * the whole call with that error instead of skipping the file.
 */
#include "docs/search_outline.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "docs/args.hpp"
#include "docs/doc_files.hpp"
#include "docs/utf8.hpp"
#include "docs/walk.hpp"

namespace zorv::docs {
namespace fs = std::filesystem;

namespace {

// The files a search or outline looks at: the file itself, or the walk below a directory.
struct Candidates {
  std::vector<fs::path> files;
  bool single_file = false;
};

Result<Candidates> candidates(const OpenedRoot& root, const fs::path& start) {
  const auto status = root.stat_beneath(start);
  // Only a start that stats as a regular file becomes a lone candidate flagged single_file; a
  // directory, or a start whose stat fails, goes to the walk, capped at kMaxWalkedFiles paths.
  if (status && S_ISREG(status->st_mode)) return Candidates{{start}, true};
  auto files = walk_files(root, start, kMaxWalkedFiles);
  if (!files) return std::unexpected(std::move(files.error()));
  return Candidates{std::move(*files), false};
}

// Whether a candidate is a text document small enough to look at.
bool eligible(const OpenedRoot& root, const fs::path& path) {
  // Checked again for each file when it is used, so a path that no longer stats, is not regular,
  // does not look textual or is over the size cap is skipped rather than reported as an error.
  const auto status = root.stat_beneath(path);
  return status && S_ISREG(status->st_mode) && looks_textual(path) &&
         static_cast<std::uint64_t>(status->st_size) <= kMaxTextFileBytes;
}

// A candidate's text and its root-relative path, as a search or an outline shows them.
struct LoadedDocument {
  TextPrefix text;
  std::string rel;
};

Result<LoadedDocument> load_document(const DocsRoot& docs_root, const OpenedRoot& root, const fs::path& file) {
  auto text = read_utf8_prefix(root, file, kMaxTextFileBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  auto rel = docs_root.rel_path(file);
  if (!rel) return std::unexpected(std::move(rel.error()));
  return LoadedDocument{std::move(*text), std::move(*rel)};
}

}  // namespace

// Example: "  ## Setup ##" gives level 2 and "Setup"; "####### x" (seven hashes) and "#tag" give
// nothing.
std::optional<Heading> markdown_heading(std::string_view line) {
  const std::string_view start = trim_space_start(line);
  std::size_t level = 0;
  while (level < start.size() && start[level] == '#') ++level;
  if (level == 0 || level > 6) return std::nullopt;
  const std::string_view rest = start.substr(level);
  // Hashes must be followed by whitespace or the end of the line; a line of hashes alone passes
  // here but is dropped below because its text is empty.
  if (!rest.empty() && !starts_with_space(rest)) return std::nullopt;
  std::string_view text = trim_space(rest);
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  text = trim_space(text);
  if (text.empty()) return std::nullopt;
  return Heading{level, std::string(text)};
}

Result<Json> search_impl(const DocsRoot& docs_root, Json args) {
  const auto query_arg = text_arg(args, "query");
  if (!query_arg) return fail("docs_search requires string `query`");
  const std::string query{trim_space(*query_arg)};
  if (query.empty()) return fail("docs_search query cannot be empty");
  const std::string needle = ascii_lower(query);
  // The default of 50 and the bounds 1 and 500 are handed to bounded_count.
  const std::uint64_t max_matches = bounded_count(args, "max_matches", 50, 1, 500);

  auto start = docs_root.resolve_existing(text_arg(args, "path"));
  if (!start) return std::unexpected(std::move(start.error()));
  const OpenedRoot root = docs_root.open();
  auto found = candidates(root, *start);
  if (!found) return std::unexpected(std::move(found.error()));

  Json matches = Json::array();
  std::uint64_t searched_files = 0;
  // The lambda moves `matches` out, so it is called once, at a return; it reads searched_files by
  // reference, so it reports how many files were searched by that moment.
  const auto result = [&](bool truncated) {
    return Json{{"matches", std::move(matches)}, {"query", query}, {"searched_files", searched_files}, {"truncated", truncated}};
  };
  for (const fs::path& file : found->files) {
    if (!eligible(root, file)) continue;
    ++searched_files;
    auto document = load_document(docs_root, root, file);
    if (!document) return std::unexpected(std::move(document.error()));
    const TextPrefix& text = document->text;
    std::string& rel = document->rel;
    const bool is_index = is_ai_index(rel);
    // Lower-casing ASCII keeps every byte in place, so a line of the text and its lower-cased
    // form share their offsets.
    const std::string lower = ascii_lower(text.text);
    std::uint64_t number = 0;
    for (const std::string_view line : split_lines(text.text)) {
      ++number;
      // The line's offset from the start of text.text, taken by pointer difference, picks out the
      // same bytes in `lower`.
      const std::string_view lower_line{lower.data() + (line.data() - text.text.data()), line.size()};
      // Both sides are ASCII-lowered, so "README" finds "readme"; bytes outside ASCII must match
      // exactly.
      if (lower_line.find(needle) == std::string_view::npos) continue;
      matches.push_back(Json{{"is_index", is_index}, {"line", number}, {"path", rel}, {"snippet", std::string(trim_space(line))}});
      // Stops at the cap even if no further match exists: with max_matches 1, the first hit
      // returns truncated true.
      if (matches.size() >= max_matches) return result(true);
    }
  }
  return result(false);
}

Result<Json> outline_impl(const DocsRoot& docs_root, Json args) {
  auto start = docs_root.resolve_existing(text_arg(args, "path"));
  if (!start) return std::unexpected(std::move(start.error()));
  const std::uint64_t max_documents = bounded_count(args, "max_documents", 100, 1, 1000);
  const std::uint64_t max_headings = bounded_count(args, "max_headings", 1000, 1, 5000);

  const OpenedRoot root = docs_root.open();
  auto found = candidates(root, *start);
  if (!found) return std::unexpected(std::move(found.error()));
  const bool single_file = found->single_file;

  Json documents = Json::array();
  std::uint64_t searched_files = 0;
  std::uint64_t heading_count = 0;
  bool document_limit = false;
  bool heading_limit = false;
  for (const fs::path& file : found->files) {
    // Counts only eligible files. Once max_documents of them are done, any further candidate sets
    // the limit, even one that would have been skipped. A single file is never limited.
    if (!single_file && searched_files >= max_documents) {
      document_limit = true;
      break;
    }
    if (!eligible(root, file)) continue;
    ++searched_files;
    auto document = load_document(docs_root, root, file);
    if (!document) return std::unexpected(std::move(document.error()));
    const TextPrefix& text = document->text;
    std::string& rel = document->rel;

    Json headings = Json::array();
    std::uint64_t number = 0;
    for (const std::string_view line : split_lines(text.text)) {
      ++number;
      auto heading = markdown_heading(line);
      if (!heading) continue;
      // The heading cap is shared by all documents; reaching it ends this document's scan and,
      // below, the whole walk.
      if (heading_count >= max_headings) {
        heading_limit = true;
        break;
      }
      ++heading_count;
      headings.push_back(Json{{"level", heading->level}, {"line", number}, {"text", std::move(heading->text)}});
    }
    // In a directory outline, documents without headings are left out; a single file is always
    // reported, even with no headings.
    if (single_file || !headings.empty()) {
      const bool is_index = is_ai_index(rel);
      // A document is truncated when its text was cut at the size cap or its headings stopped at
      // the heading cap; the walk breaks right after that cap, so only the last listed document
      // can carry the second reason.
      documents.push_back(Json{{"headings", std::move(headings)},
                               {"is_index", is_index},
                               {"path", std::move(rel)},
                               {"truncated", text.truncated || heading_limit}});
    }
    if (heading_limit) break;
  }
  return Json{{"documents", std::move(documents)}, {"searched_files", searched_files}, {"truncated", document_limit || heading_limit}};
}

}  // namespace zorv::docs
