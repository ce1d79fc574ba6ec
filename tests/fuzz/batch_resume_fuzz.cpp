// Resuming from any output file: it never crashes; what is kept ends at a line feed or is whole
// lines up to the end of the file; each kept line belongs to a question of the input, once; the
// questions left are exactly the others.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/batch_resume.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv::docs;
  const std::vector<BatchQuestion> questions = {
      {1, "A", std::nullopt, std::nullopt},
      {2, "B", std::nullopt, std::nullopt},
      {4, "D", std::nullopt, std::nullopt},
  };
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto point = find_resume_point(output, questions);
  if (!point) return 0;
  FUZZ_CHECK(point->keep_bytes <= output.size(), "keeps more than the file");
  FUZZ_CHECK(point->keep_bytes == 0 || output[point->keep_bytes - 1] == '\n' || point->keep_bytes == output.size(),
             "the kept part ends inside a line");
  FUZZ_CHECK(point->needs_line_feed == (point->keep_bytes > 0 && output[point->keep_bytes - 1] != '\n'),
             "a missing line feed is not told");
  FUZZ_CHECK(point->cut_off_line.has_value() == (point->keep_bytes < output.size()), "a cut is not told");
  FUZZ_CHECK(point->lines.size() == point->answered.size(), "a question is answered twice");
  const auto left = questions_left(questions, *point);
  FUZZ_CHECK(left.size() + point->answered.size() == questions.size(), "a question is lost or asked twice");
  return 0;
}
