/*
 * Implements docs_list. It resolves the requested path, checks through the opened root that it is
 * a directory, and gathers either one directory's entries or a recursive file walk. Each result is
 * then described with its size, kind, relative path and index flag.
 */
#include "tools/list/body.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "tools/confinement/doc_files.hpp"
#include "tools/confinement/path_text.hpp"
#include "tools/confinement/walk.hpp"
#include "tools/table/args.hpp"

namespace zorv::docs {
namespace fs = std::filesystem;

namespace {

// The first `limit` entries of a directory by name, canonicalized; entries that fail to
// canonicalize or lead outside the root are dropped after the cut.
Result<std::vector<fs::path>> directory_entries(const OpenedRoot& root, const fs::path& dir, std::uint64_t limit) {
  auto listing = list_directory(root, dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  // Both vectors are cut together so each remaining name keeps its own type.
  if (listing->names.size() > limit) {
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
  const auto path = text_arg(args, list_args::kPath.name);
  const bool recursive = flag_arg(args, list_args::kRecursive.name).value_or(false);
  const std::uint64_t max_entries = bounded_count(args, list_args::kMaxEntries);

  auto start = docs_root.resolve_existing(path);
  if (!start) return std::unexpected(std::move(start.error()));
  // The root is opened once and reused for every stat below.
  const OpenedRoot root = docs_root.open();
  const auto start_status = root.stat_beneath(*start);
  if (!start_status || !S_ISDIR(start_status->st_mode)) return fail("docs_list path must be a directory");

  auto paths = recursive ? walk_files(root, *start, max_entries) : directory_entries(root, *start, max_entries);
  if (!paths) return std::unexpected(std::move(paths.error()));

  Json entries = Json::array();
  for (const fs::path& entry_path : *paths) {
    // Each returned path is statted again beneath the root; for a link, the path is already its
    // target, so this gives the target's metadata. Any failure aborts the whole listing.
    auto status = root.stat_beneath(entry_path);
    if (!status) return std::unexpected(std::move(status.error()).context("stat " + display_path(entry_path)));
    auto rel = docs_root.rel_path(entry_path);
    if (!rel) return std::unexpected(std::move(rel.error()));
    const bool is_dir = S_ISDIR(status->st_mode);
    const bool is_file = S_ISREG(status->st_mode);
    Json entry = Json::object();
    // Only regular files get a byte count; directories and other kinds get null, and anything that
    // is not a directory is reported as a file.
    entry["bytes"] = is_file ? Json(static_cast<std::uint64_t>(status->st_size)) : Json(nullptr);
    entry["is_index"] = is_ai_index(*rel);
    entry["kind"] = is_dir ? "dir" : "file";
    entry["path"] = std::move(*rel);
    entries.push_back(std::move(entry));
  }
  // Truncation is judged by count alone: exactly `max_entries` results are flagged as truncated
  // even when nothing was left over.
  const bool truncated = entries.size() >= max_entries;
  return Json{{"entries", std::move(entries)}, {"truncated", truncated}};
}

}  // namespace zorv::docs
