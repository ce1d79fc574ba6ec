#pragma once
// `--resume`: the output file of an earlier run of the batch, checked, rid of a line cut off by a
// crash, and opened again to append the lines of the questions it lacks.

#include <filesystem>
#include <span>

#include "app/batch.hpp"
#include "app/batch_resume.hpp"
#include "base/error.hpp"
#include "cli/output_file.hpp"

namespace zorv::cli {

struct ResumedOutput {
  OutputFile file;  // open for appending after the kept lines
  docs::ResumePoint point;
  bool existed = false;  // a missing file is resumed as an empty one
};

// Nothing in the file is changed unless it is an output of `questions` (see find_resume_point);
// then a cut-off last line is removed, or the line feed a whole last line lacks is added.
Result<ResumedOutput> reopen_to_resume(const std::filesystem::path& path,
                                       std::span<const docs::BatchQuestion> questions);

}  // namespace zorv::cli
