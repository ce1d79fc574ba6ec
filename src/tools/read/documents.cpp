/*
 * Reads documents for docs_read and docs_read_many. Each path is resolved within the root, checked
 * to be a regular file beneath the opened root, and returned as its UTF-8 prefix up to a byte
 * limit, with its relative path and index flag. The many-variant runs the same single read per
 * element and collects failures as error entries instead of failing.
 */
#include "tools/read/documents.hpp"

#include <sys/stat.h>

#include "tools/confinement/doc_files.hpp"
#include "tools/table/args.hpp"

namespace zorv::docs {

Result<Json> read_document(const DocsRoot& docs_root, std::string_view rel_text, std::uint64_t limit) {
  auto path = docs_root.resolve_existing(rel_text);
  if (!path) return std::unexpected(std::move(path.error()));
  const OpenedRoot root = docs_root.open();
  const auto status = root.stat_beneath(*path);
  // A failed stat and a non-file give the same message, so missing metadata is not told apart from
  // a directory.
  if (!status || !S_ISREG(status->st_mode)) return fail("docs_read path must be a file");
  auto rel = docs_root.rel_path(*path);
  if (!rel) return std::unexpected(std::move(rel.error()));
  auto prefix = read_utf8_prefix(root, *path, limit);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  Json document = Json::object();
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
  if (paths->empty()) return fail("docs_read_many paths cannot be empty");
  const std::uint64_t max_documents = bounded_count(args, read_many_args::kMaxDocuments);
  const std::uint64_t max_bytes = bounded_count(args, read_many_args::kMaxBytesPerDocument);

  Json documents = Json::array();
  Json errors = Json::array();
  // Only the first `max_documents` elements are read; the rest are ignored and only flagged
  // through `truncated`.
  const std::size_t count = std::min<std::size_t>(paths->size(), static_cast<std::size_t>(max_documents));
  for (std::size_t index = 0; index < count; ++index) {
    const Json& element = (*paths)[index];
    if (!element.is_string()) {
      // The offending element is echoed back unchanged in the error entry.
      errors.push_back(Json{{"error", "path must be a string"}, {"path", element}});
      continue;
    }
    auto document = read_document(root, element.get_ref<const std::string&>(), max_bytes);
    // A failure on one path does not stop the others; each element read yields exactly one
    // document or one error entry.
    if (document) {
      documents.push_back(std::move(*document));
    } else {
      errors.push_back(Json{{"error", document.error().message()}, {"path", element}});
    }
  }
  const bool truncated = paths->size() > max_documents;
  return Json{{"documents", std::move(documents)}, {"errors", std::move(errors)}, {"truncated", truncated}};
}

}  // namespace zorv::docs
