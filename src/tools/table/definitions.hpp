/*
 * Describes the seven docs tools as constant data. Each ToolDefinition names a tool, carries its
 * description, views a constexpr array of ArgDefinition values, and says where its result lists
 * the documents it read. parameters_schema walks a tool's argument array to build the JSON Schema
 * the model sees. bounded_count in args.hpp reads the same fallback, minimum and maximum to
 * default and clamp integer arguments, so one edit to an entry changes both the advertised bounds
 * and the applied ones. Every span here points into inline constexpr arrays of static storage
 * duration, so the table owns nothing at run time.
 */
#pragma once
// The seven docs tools as data: each tool's name, description, arguments (name, kind, default and
// bounds) and what its result says about the documents read. The schemas shown to the model, the
// bodies' defaults and clamps, and the answer's read sets all read this one table.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.hpp"

namespace zorv::docs {

// Each kind maps to one JSON Schema type: string, boolean, integer, an array of strings, or an
// array of objects whose members come from `item_members`.
enum class ArgKind { String, Boolean, Integer, StringArray, ObjectArray };

// One argument of a tool, or one member of an array item. Every field is a literal constant, so
// the whole table is built at compile time.
struct ArgDefinition {
  // The key in the arguments object and in the schema's properties. Argument readers look values
  // up under this exact key.
  std::string_view name;
  ArgKind kind;
  // Shown to the model; for an integer with a stated default, " Defaults to N." follows.
  std::string_view description;
  // Puts the name into the schema's "required" list. The readers in args.hpp do not check it, so
  // an absent required value still reads as absent there.
  bool required = false;
  // Integer: the value when absent; the model is told it unless `default_unstated`.
  std::optional<std::uint64_t> fallback = std::nullopt;
  // Set only for kMaxEntries. Its default of 500 is still applied by bounded_count but is not
  // shown in the description.
  bool default_unstated = false;
  // Integer: bounds of the value (a body clamps into them); array: bounds of the item count.
  std::optional<std::uint64_t> minimum = std::nullopt;
  std::optional<std::uint64_t> maximum = std::nullopt;
  // ObjectArray: the members of each item.
  std::span<const ArgDefinition> item_members = {};
};

// Where a tool's result names the documents it read.
enum class ResultDocuments {
  None,    // it reads no document's text
  Itself,  // the result is one document: its "path" and "is_index"
  Listed,  // the result's "documents" array holds one such object per document
};

// A tool as the table sees it. `args` fixes the order in which properties are added to the schema.
struct ToolDefinition {
  std::string_view name;
  std::string_view description;
  std::span<const ArgDefinition> args;
  // Search and list report None, read and read_range report Itself, and the three remaining tools
  // report Listed.
  ResultDocuments documents;
};

// The arguments of each tool, by name, for its body.
namespace list_args {
// String arguments have no fallback field, so the root default exists only in the description
// text.
inline constexpr ArgDefinition kPath{
    .name = "path", .kind = ArgKind::String, .description = "Relative directory path. Defaults to the root."};
// Booleans get no " Defaults to" suffix from `described`, so the default is written into the
// description by hand.
inline constexpr ArgDefinition kRecursive{
    .name = "recursive", .kind = ArgKind::Boolean, .description = "Whether to list recursively. Defaults to false."};
// With default_unstated, the model sees only the 1 to 2000 bounds, while bounded_count still
// returns 500 when the key is absent.
inline constexpr ArgDefinition kMaxEntries{.name = "max_entries",
                                           .kind = ArgKind::Integer,
                                           .description = "Maximum entries to return.",
                                           .fallback = 500,
                                           .default_unstated = true,
                                           .minimum = 1,
                                           .maximum = 2000};
// std::array deduces its element type and size from these values; ToolDefinition::args views the
// array as a span.
inline constexpr std::array kAll{kPath, kRecursive, kMaxEntries};
}  // namespace list_args

namespace read_args {
// Required and without a fallback, so an absent or non-string path reads as nullopt from text_arg.
inline constexpr ArgDefinition kPath{.name = "path",
                                     .kind = ArgKind::String,
                                     .description = "Document path relative to the docs root.",
                                     .required = true};
// For example, an absent value gives 200000, 5000000 gives 1000000 and 0 gives 1 after clamping.
inline constexpr ArgDefinition kMaxBytes{.name = "max_bytes",
                                         .kind = ArgKind::Integer,
                                         .description = "Maximum bytes to return.",
                                         .fallback = 200000,
                                         .minimum = 1,
                                         .maximum = 1000000};
inline constexpr std::array kAll{kPath, kMaxBytes};
}  // namespace read_args

namespace search_args {
// The only argument docs_search requires.
inline constexpr ArgDefinition kQuery{.name = "query",
                                      .kind = ArgKind::String,
                                      .description = "Case-insensitive substring to search for.",
                                      .required = true};
inline constexpr ArgDefinition kPath{
    .name = "path", .kind = ArgKind::String, .description = "Optional relative directory or file to search within."};
// bounded_count(args, kMaxMatches) yields 50 when the key is absent, and the description reads
// "Maximum matches to return. Defaults to 50."
inline constexpr ArgDefinition kMaxMatches{.name = "max_matches",
                                           .kind = ArgKind::Integer,
                                           .description = "Maximum matches to return.",
                                           .fallback = 50,
                                           .minimum = 1,
                                           .maximum = 500};
inline constexpr std::array kAll{kQuery, kPath, kMaxMatches};
}  // namespace search_args

namespace outline_args {
inline constexpr ArgDefinition kPath{
    .name = "path",
    .kind = ArgKind::String,
    .description = "Optional relative file or directory path. Defaults to the docs root."};
inline constexpr ArgDefinition kMaxDocuments{.name = "max_documents",
                                             .kind = ArgKind::Integer,
                                             .description = "Maximum text documents to inspect.",
                                             .fallback = 100,
                                             .minimum = 1,
                                             .maximum = 1000};
// A total across all inspected documents, unlike max_documents, which counts documents.
inline constexpr ArgDefinition kMaxHeadings{.name = "max_headings",
                                            .kind = ArgKind::Integer,
                                            .description = "Maximum headings to return across all inspected documents.",
                                            .fallback = 1000,
                                            .minimum = 1,
                                            .maximum = 5000};
inline constexpr std::array kAll{kPath, kMaxDocuments, kMaxHeadings};
}  // namespace outline_args

namespace read_many_args {
// A StringArray, whose bounds become minItems 1 and maxItems 50. It is read with list_arg;
// count_arg sees an array as absent.
inline constexpr ArgDefinition kPaths{.name = "paths",
                                      .kind = ArgKind::StringArray,
                                      .description = "Document paths relative to the docs root.",
                                      .required = true,
                                      .minimum = 1,
                                      .maximum = 50};
inline constexpr ArgDefinition kMaxBytesPerDocument{.name = "max_bytes_per_document",
                                                    .kind = ArgKind::Integer,
                                                    .description = "Maximum bytes to return per document.",
                                                    .fallback = 200000,
                                                    .minimum = 1,
                                                    .maximum = 1000000};
// Fallback and maximum are both 50, equal to the item limit of kPaths, so its default never falls
// below the number of paths the schema allows.
inline constexpr ArgDefinition kMaxDocuments{.name = "max_documents",
                                             .kind = ArgKind::Integer,
                                             .description = "Maximum documents to read from paths.",
                                             .fallback = 50,
                                             .minimum = 1,
                                             .maximum = 50};
inline constexpr std::array kAll{kPaths, kMaxBytesPerDocument, kMaxDocuments};
}  // namespace read_many_args

namespace read_range_args {
inline constexpr ArgDefinition kPath{.name = "path",
                                     .kind = ArgKind::String,
                                     .description = "Document path relative to the docs root.",
                                     .required = true};
// Required, with a minimum of 1 and no maximum or fallback. bounded_count raises an absent value
// from 0 to 1 and lets large values run up to the 64-bit limit.
inline constexpr ArgDefinition kStartLine{.name = "start_line",
                                          .kind = ArgKind::Integer,
                                          .description = "First line to read, 1-based.",
                                          .required = true,
                                          .minimum = 1};
// No fallback, so absence shows only through count_arg. bounded_count would turn an absent
// end_line into 1.
inline constexpr ArgDefinition kEndLine{
    .name = "end_line",
    .kind = ArgKind::Integer,
    .description = "Last line to read, inclusive. If omitted, max_lines controls the window.",
    .minimum = 1};
// Clamping turns max_lines 0 into 1 and 9000 into 5000.
inline constexpr ArgDefinition kMaxLines{
    .name = "max_lines",
    .kind = ArgKind::Integer,
    .description = "Maximum lines to return when end_line is omitted or too large.",
    .fallback = 200,
    .minimum = 1,
    .maximum = 5000};
inline constexpr ArgDefinition kMaxBytes{.name = "max_bytes",
                                         .kind = ArgKind::Integer,
                                         .description = "Maximum bytes of content to return.",
                                         .fallback = 200000,
                                         .minimum = 1,
                                         .maximum = 1000000};
// Five members in this order; only path and start_line end up in the schema's required list.
inline constexpr std::array kAll{kPath, kStartLine, kEndLine, kMaxLines, kMaxBytes};
}  // namespace read_range_args

namespace read_range_many_args {
// The members of each element of `ranges`.
inline constexpr ArgDefinition kPath = read_range_args::kPath;
// Copied from read_range_args like kPath above it, so each range item also requires start_line
// with a minimum of 1.
inline constexpr ArgDefinition kStartLine = read_range_args::kStartLine;
// Same name, kind and minimum as read_range_args::kEndLine; only the description differs.
inline constexpr ArgDefinition kEndLine{
    .name = "end_line", .kind = ArgKind::Integer, .description = "Last line to read, inclusive.", .minimum = 1};
inline constexpr ArgDefinition kMaxLines{.name = "max_lines",
                                         .kind = ArgKind::Integer,
                                         .description = "Maximum lines to return for this range.",
                                         .fallback = 200,
                                         .minimum = 1,
                                         .maximum = 5000};
// The item members as a static array. kRanges' item_members span points into it, so it has to be
// declared before kRanges.
inline constexpr std::array kRangeMembers{kPath, kStartLine, kEndLine, kMaxLines};

// In the schema this becomes an array of 1 to 50 objects. Each object has additionalProperties
// false and requires path and start_line.
inline constexpr ArgDefinition kRanges{.name = "ranges",
                                       .kind = ArgKind::ObjectArray,
                                       .description = "Line ranges to read.",
                                       .required = true,
                                       .minimum = 1,
                                       .maximum = 50,
                                       .item_members = kRangeMembers};
inline constexpr ArgDefinition kMaxBytesPerRange{.name = "max_bytes_per_range",
                                                 .kind = ArgKind::Integer,
                                                 .description = "Maximum bytes to return per range.",
                                                 .fallback = 200000,
                                                 .minimum = 1,
                                                 .maximum = 1000000};
// Fallback and maximum are both 50, the same as the item limit of kRanges.
inline constexpr ArgDefinition kMaxRanges{.name = "max_ranges",
                                          .kind = ArgKind::Integer,
                                          .description = "Maximum ranges to read.",
                                          .fallback = 50,
                                          .minimum = 1,
                                          .maximum = 50};
inline constexpr std::array kAll{kRanges, kMaxBytesPerRange, kMaxRanges};
}  // namespace read_range_many_args

// Each ToolDefinition is aggregate-initialized in member order: name, description, argument array,
// then result documents.
inline constexpr ToolDefinition kListTool{
    "docs_list", "List files and directories under the docs root. Paths are relative to the docs root.",
    list_args::kAll, ResultDocuments::None};
inline constexpr ToolDefinition kReadTool{
    "docs_read",
    "Read one text document under the docs root. This is read-only and cannot access paths outside the docs root.",
    read_args::kAll, ResultDocuments::Itself};
inline constexpr ToolDefinition kSearchTool{"docs_search",
                                            "Search text documents under the docs root for a case-insensitive "
                                            "substring. Returns snippets with relative paths and "
                                            "line numbers.",
                                            search_args::kAll, ResultDocuments::None};
// Listed, because its result's documents array holds a path and is_index for each outlined
// document.
inline constexpr ToolDefinition kOutlineTool{
    "docs_outline", "Return markdown-style headings for one text document or for text documents under a directory.",
    outline_args::kAll, ResultDocuments::Listed};
inline constexpr ToolDefinition kReadManyTool{"docs_read_many",
                                              "Read multiple text documents under the docs root in one call.",
                                              read_many_args::kAll, ResultDocuments::Listed};
inline constexpr ToolDefinition kReadRangeTool{
    "docs_read_range",
    "Read a line range from one text document under the docs root. Line numbers are 1-based and inclusive.",
    read_range_args::kAll, ResultDocuments::Itself};
inline constexpr ToolDefinition kReadRangeManyTool{
    "docs_read_range_many", "Read line ranges from multiple text documents under the docs root in one call.",
    read_range_many_args::kAll, ResultDocuments::Listed};

// The seven tools in the order the run registers them.
inline constexpr std::array<const ToolDefinition*, 7> kDocsTools{
    &kListTool, &kSearchTool, &kReadTool, &kReadRangeTool, &kReadManyTool, &kReadRangeManyTool, &kOutlineTool};

// The definition of the docs tool called `name`, or nullptr for any other name.
const ToolDefinition* find_tool_definition(std::string_view name);

// The tool's parameter schema as the model is shown it: {type: "object", properties, required
// (only when some argument is), additionalProperties: false}.
Json parameters_schema(const ToolDefinition& tool);

}  // namespace zorv::docs
