/*
 * Prepares the output file for --resume: the earlier output is read whole, given with the batch's
 * questions to find_resume_point, cut back to the bytes that point keeps, and reopened for
 * appending. The ResumedOutput returned owns the open file and carries the resume point for the
 * batch to use.
 */
#include "cli/resume_output.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

namespace zorv::cli {

namespace {

Result<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  // Binary mode keeps the byte count equal to the file size that resize_file works on.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return text;
}

}  // namespace

Result<ResumedOutput> reopen_to_resume(const std::filesystem::path& path,
                                       std::span<const docs::BatchQuestion> questions) {
  ResumedOutput resumed;
  std::error_code missing;
  // A failed check reads as a missing file, which is then resumed as empty.
  resumed.existed = std::filesystem::exists(path, missing);
  std::string text;
  if (resumed.existed) {
    auto read = read_whole(path);
    if (!read) return std::unexpected(std::move(read.error()));
    text = std::move(*read);
  }
  auto point = docs::find_resume_point(text, questions);
  if (!point) return std::unexpected(std::move(point.error()).context("cannot resume " + path.string()));
  // Truncates only when fewer bytes are kept than were read, as 120 of 131 when the last 11 are a
  // cut-off line.
  if (point->keep_bytes < text.size()) {
    std::error_code cut;
    std::filesystem::resize_file(path, point->keep_bytes, cut);
    if (cut)
      return fail(fmt::format("cannot remove the cut-off line {} of {}: {}", *point->cut_off_line, path.string(),
                              cut.message()));
  }
  // Append mode creates a missing file and puts every later write after the kept lines.
  resumed.file = OutputFile(std::fopen(path.c_str(), "a"));
  if (!resumed.file) return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  if (point->needs_line_feed) std::fputc('\n', resumed.file.get());
  resumed.point = std::move(*point);
  return resumed;
}

}  // namespace zorv::cli
