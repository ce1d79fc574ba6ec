/*
 * Serves the docs_list, docs_read and docs_read_many tools over a DocsRoot. Each tool resolves its
 * path against the root with resolve_existing, opens the root, and checks the target's kind with
 * stat_beneath before going further. Listing gathers paths either with walk_files or from a single
 * directory, and reading returns a UTF-8 prefix cut to a byte limit. Results are JSON objects with
 * root-relative paths, an is_index flag and a truncated flag, and the count and size limits come
 * from bounded_count.
 */
#include "docs/list_read.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "docs/args.hpp"
#include "docs/doc_files.hpp"
#include "docs/walk.hpp"

namespace zorv::docs {
namespace fs = std::filesystem;

namespace {

// The first `limit` entries of a directory by name, canonicalized; entries that fail to
// canonicalize or lead outside the root are dropped after the cut.
Result<std::vector<fs::path>> directory_entries(const OpenedRoot& root, const fs::path& dir, std::uint64_t limit) {
  // The cut happens before canonicalizing, so dropped entries still count toward the limit. With
  // limit 3 and names a, b, c, d, where b leads outside the root, the result is a and c.
  auto listing = list_directory(root, dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (listing->names.size() > limit) {
    // types is cut together with names so the two lists stay paired by position for
    // canonical_entry.
    listing->names.resize(static_cast<std::size_t>(limit));
    listing->types.resize(static_cast<std::size_t>(limit));
  }
  std::vector<fs::path> paths;
  for (const std::string& name : listing->names) {
    if (auto entry = canonical_entry(root.docs_root(), *listing, dir, name)) paths.push_back(std::move(entry->path));
  }
  return paths;
}

}  // namespace

Result<Json> list_impl(const DocsRoot& docs_root, Json args) {
  // Unlike docs_read, a missing path is not rejected here; it is passed to resolve_existing as
  // returned.
  const auto path = text_arg(args, list_args::kPath.name);
  const bool recursive = flag_arg(args, list_args::kRecursive.name).value_or(false);
  const std::uint64_t max_entries = bounded_count(args, list_args::kMaxEntries);

  auto start = docs_root.resolve_existing(path);
  if (!start) return std::unexpected(std::move(start.error()));
  const OpenedRoot root = docs_root.open();
  const auto start_status = root.stat_beneath(*start);
  // A failed stat and a target that is not a directory give the same message.
  if (!start_status || !S_ISDIR(start_status->st_mode)) return fail("docs_list path must be a directory");

  // Both branches stop at max_entries paths.
  auto paths = recursive ? walk_files(root, *start, max_entries) : directory_entries(root, *start, max_entries);
  if (!paths) return std::unexpected(std::move(paths.error()));

  Json entries = Json::array();
  for (const fs::path& entry_path : *paths) {
    // Each entry is checked again with stat; a single failure ends the whole listing, with the
    // entry's path as context, rather than skipping the entry.
    auto status = root.stat_beneath(entry_path);
    if (!status) return std::unexpected(std::move(status.error()).context("stat " + display_path(entry_path)));
    auto rel = docs_root.rel_path(entry_path);
    if (!rel) return std::unexpected(std::move(rel.error()));
    const bool is_dir = S_ISDIR(status->st_mode);
    const bool is_file = S_ISREG(status->st_mode);
    Json entry = Json::object();
    // bytes is set only for regular files and is null otherwise; kind is "dir" only for
    // directories, and any other entry is reported as "file".
    entry["bytes"] = is_file ? Json(static_cast<std::uint64_t>(status->st_size)) : Json(nullptr);
    entry["is_index"] = is_ai_index(*rel);
    entry["kind"] = is_dir ? "dir" : "file";
    entry["path"] = std::move(*rel);
    entries.push_back(std::move(entry));
  }
  // The flag depends on the number of entries returned: with a limit of 5, five entries give true.
  const bool truncated = entries.size() >= max_entries;
  return Json{{"entries", std::move(entries)}, {"truncated", truncated}};
}

// Used by both read_impl and read_many_impl, so a single read and a batch read return documents of
// the same shape.
Result<Json> read_document(const DocsRoot& docs_root, std::string_view rel_text, std::uint64_t limit) {
  auto path = docs_root.resolve_existing(rel_text);
  if (!path) return std::unexpected(std::move(path.error()));
  const OpenedRoot root = docs_root.open();
  const auto status = root.stat_beneath(*path);
  // A failed stat and a target that is not a regular file give the same message.
  if (!status || !S_ISREG(status->st_mode)) return fail("docs_read path must be a file");
  auto rel = docs_root.rel_path(*path);
  if (!rel) return std::unexpected(std::move(rel.error()));
  auto prefix = read_utf8_prefix(root, *path, limit);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  Json document = Json::object();
  // This is the size of the returned prefix, not of the file.
  document["bytes_returned"] = prefix->text.size();
  document["content"] = std::move(prefix->text);
  document["is_index"] = is_ai_index(*rel);
  document["path"] = std::move(*rel);
  document["truncated"] = prefix->truncated;
  return document;
}

Result<Json> read_impl(const DocsRoot& root, Json args) {
  const auto path = text_arg(args, read_args::kPath.name);
  if (!path) return fail("docs_read requires string `path`");
  const std::uint64_t max_bytes = bounded_count(args, read_args::kMaxBytes);
  return read_document(root, *path, max_bytes);
}

Result<Json> read_many_impl(const DocsRoot& root, Json args) {
  const Json* paths = list_arg(args, read_many_args::kPaths.name);
  if (paths == nullptr) return fail("docs_read_many requires array `paths`");
  // A missing or non-array paths argument fails above, and an empty array fails here.
  if (paths->empty()) return fail("docs_read_many paths cannot be empty");
  const std::uint64_t max_documents = bounded_count(args, read_many_args::kMaxDocuments);
  const std::uint64_t max_bytes = bounded_count(args, read_many_args::kMaxBytesPerDocument);

  Json documents = Json::array();
  Json errors = Json::array();
  // Only the first max_documents elements are read; for example, five paths with a limit of 3 read
  // three and set truncated.
  const std::size_t count = std::min<std::size_t>(paths->size(), static_cast<std::size_t>(max_documents));
  for (std::size_t index = 0; index < count; ++index) {
    const Json& element = (*paths)[index];
    // A failure in one element goes into errors, together with that element as given, and the loop
    // continues; it never fails the whole call.
    if (!element.is_string()) {
      errors.push_back(Json{{"error", "path must be a string"}, {"path", element}});
      continue;
    }
    auto document = read_document(root, element.get_ref<const std::string&>(), max_bytes);
    if (document) {
      documents.push_back(std::move(*document));
    } else {
      errors.push_back(Json{{"error", document.error().message()}, {"path", element}});
    }
  }
  // Unlike docs_list, the comparison is strict: exactly max_documents paths give false.
  const bool truncated = paths->size() > max_documents;
  return Json{{"documents", std::move(documents)}, {"errors", std::move(errors)}, {"truncated", truncated}};
}

}  // namespace zorv::docs
