/*
 * Answers docs search and outline requests by reading each candidate file whole and examining it
 * one line at a time. Both request handlers resolve the optional `path` argument, open the root
 * once, collect candidates, then pass each file through `eligible` before `load_document` reads a
 * UTF-8 prefix and works out its relative path. Any read or path failure ends the whole request
 * with that error. `search_impl` compares a lower-cased query with a lower-cased copy of each
 * document, `outline_impl` gathers markdown headings, and `matching_lines` applies the same line
 * rule to raw bytes with no filesystem involved.
 */
#include "search_reference.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "base/text.hpp"
#include "tools/confinement/doc_files.hpp"
#include "tools/confinement/walk.hpp"
#include "tools/outline/body.hpp"
#include "tools/search/body.hpp"
#include "tools/search/files.hpp"
#include "tools/table/args.hpp"

namespace zorv::docs::reference {
namespace fs = std::filesystem;

namespace {

// A file qualifies only when the stat beneath the opened root succeeds, it is a regular file,
// `looks_textual` accepts its path and its stat size is at most `kMaxTextFileBytes`. A failed stat
// just skips the file rather than failing the request. A file exactly at the limit passes; one
// byte over is left out.
bool eligible(const OpenedRoot& root, const fs::path& path) {
  const auto status = root.stat_beneath(path);
  return status && S_ISREG(status->st_mode) && looks_textual(path) &&
         static_cast<std::uint64_t>(status->st_size) <= kMaxTextFileBytes;
}

// One document after reading: its text prefix, with the truncation flag, and its path relative to
// the docs root.
struct LoadedDocument {
  TextPrefix text;
  std::string rel;
};

// Reads at most `kMaxTextFileBytes` and passes either error on unchanged. Both callers return that
// error at once, so one unreadable eligible file fails the whole search or outline.
Result<LoadedDocument> load_document(const DocsRoot& docs_root, const OpenedRoot& root, const fs::path& file) {
  auto text = read_utf8_prefix(root, file, kMaxTextFileBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  auto rel = docs_root.rel_path(file);
  if (!rel) return std::unexpected(std::move(rel.error()));
  return LoadedDocument{std::move(*text), std::move(*rel)};
}

}  // namespace

// The query is trimmed before use, so a query of only white space fails as empty. `max_matches` is
// read with 50 as its default and 1 and 500 as its bounds.
Result<Json> search_impl(const DocsRoot& docs_root, Json args) {
  const auto query_arg = text_arg(args, "query");
  if (!query_arg) return fail("docs_search requires string `query`");
  const std::string query{trim_space(*query_arg)};
  if (query.empty()) return fail("docs_search query cannot be empty");
  // Both the needle and each line go through `ascii_lower`, so matching is exactly as
  // case-insensitive as that function.
  const std::string needle = ascii_lower(query);
  const std::uint64_t max_matches = bounded_count(args, "max_matches", 50, 1, 500);

  // An absent `path` is passed on as whatever `text_arg` returns, and `resolve_existing` decides
  // the starting point. A bad path fails before the root is opened.
  auto start = docs_root.resolve_existing(text_arg(args, "path"));
  if (!start) return std::unexpected(std::move(start.error()));
  const OpenedRoot root = docs_root.open();
  auto found = candidates(root, *start);
  if (!found) return std::unexpected(std::move(found.error()));

  Json matches = Json::array();
  std::uint64_t searched_files = 0;
  // The lambda moves `matches` out, so it may run only once. Both call sites return its value
  // immediately.
  const auto result = [&](bool truncated) {
    return Json{{"matches", std::move(matches)},
                {"query", query},
                {"searched_files", searched_files},
                {"truncated", truncated}};
  };
  // Files are visited in the order `candidates` gives them. `searched_files` counts eligible files
  // only, including the one in which the limit is reached.
  for (const fs::path& file : found->files) {
    if (!eligible(root, file)) continue;
    ++searched_files;
    auto document = load_document(docs_root, root, file);
    if (!document) return std::unexpected(std::move(document.error()));
    const TextPrefix& text = document->text;
    std::string& rel = document->rel;
    const bool is_index = is_ai_index(rel);
    // Lower-cased once per document. The view built for each line relies on `lower` having the
    // same length and byte positions as `text.text`.
    const std::string lower = ascii_lower(text.text);
    // Line numbers start at 1 and count every line, including those without a match.
    std::uint64_t number = 0;
    for (const std::string_view line : split_lines(text.text)) {
      ++number;
      // The same offset into the lower-cased copy: a line starting 12 bytes into `text.text` is
      // read from `lower.data() + 12`, with the same length.
      const std::string_view lower_line{lower.data() + (line.data() - text.text.data()), line.size()};
      // A line with several occurrences still gives a single match.
      if (lower_line.find(needle) == std::string_view::npos) continue;
      // The snippet is the original line, not the lower-cased one, with surrounding white space
      // trimmed.
      matches.push_back(
          Json{{"is_index", is_index}, {"line", number}, {"path", rel}, {"snippet", std::string(trim_space(line))}});
      // Stops as soon as the count reaches the limit and reports `truncated` true, even if no
      // further match exists. With `max_matches` 1, the first match anywhere ends the search.
      if (matches.size() >= max_matches) return result(true);
    }
  }
  // Only reached when every candidate was scanned without reaching the limit.
  return result(false);
}

// The path is resolved before the limits are read, so a bad path fails regardless of the other
// arguments. `max_documents` has default 100 and bounds 1 and 1000, and `max_headings` has default
// 1000 and bounds 1 and 5000.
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
    // Checked before the next file is looked at. The flag is therefore set only when another
    // candidate remains after `max_documents` eligible files, and skipped files do not use up the
    // limit. A single-file request never hits this limit.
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
      // Lines that `markdown_heading` does not accept are passed over, but they still advance the
      // line number.
      auto heading = markdown_heading(line);
      if (!heading) continue;
      // The limit is checked before a heading is added, so `heading_limit` means at least one
      // heading was left out. With a limit of 2, the third heading sets it, and the first two stay
      // in this document's list.
      if (heading_count >= max_headings) {
        heading_limit = true;
        break;
      }
      ++heading_count;
      headings.push_back(Json{{"level", heading->level}, {"line", number}, {"text", std::move(heading->text)}});
    }
    // In a directory walk, documents without headings are omitted. A single requested file is
    // always reported once it is eligible, even with an empty heading list.
    if (single_file || !headings.empty()) {
      const bool is_index = is_ai_index(rel);
      documents.push_back(Json{{"headings", std::move(headings)},
                               {"is_index", is_index},
                               {"path", std::move(rel)},
                               {"truncated", text.truncated || heading_limit}});
    }
    if (heading_limit) break;
  }
  // The top-level flag records either limit. A per-document byte cut does not affect it.
  return Json{{"documents", std::move(documents)},
              {"searched_files", searched_files},
              {"truncated", document_limit || heading_limit}};
}

// The bytes are repaired by `decode_lossy` first, but the needle is only lower-cased, never
// repaired. Invalid bytes in a needle are therefore compared with the repaired text as they stand.
// Unlike `search_impl`, there is no match limit and no trimming of the needle.
std::vector<std::pair<std::uint64_t, std::string>> matching_lines(std::string_view bytes, std::string_view needle) {
  const std::string text = decode_lossy(bytes);
  const std::string lower = ascii_lower(text);
  const std::string lower_needle = ascii_lower(needle);
  std::vector<std::pair<std::uint64_t, std::string>> found;
  std::uint64_t number = 0;
  for (const std::string_view line : split_lines(text)) {
    ++number;
    // Offsets found in `text` are reused in `lower`, which must keep the same byte positions.
    const std::string_view lower_line{lower.data() + (line.data() - text.data()), line.size()};
    if (lower_line.find(lower_needle) != std::string_view::npos)
      found.emplace_back(number, std::string(trim_space(line)));
  }
  return found;
}

}  // namespace zorv::docs::reference
