// The answer taken from the model's last text, over any text: it never crashes, the documents it
// names are only documents the run read, sorted and without repeats.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "app/answer.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv::docs;
  using namespace zorv::docs::detail;
  FuzzedDataProvider provider(data, size);
  const std::set<std::string> read = {"guide/intro.md", "index.md", "ref/api.md"};
  const std::string text = provider.ConsumeRemainingBytesAsString();

  auto payload = AnswerPayload::from_model_text(text);
  (void)strip_json_fence(text);
  const auto related = sanitize_related_documents(std::move(payload.related_documents), read);
  FUZZ_CHECK(std::is_sorted(related.begin(), related.end()), "related documents are not sorted");
  FUZZ_CHECK(std::adjacent_find(related.begin(), related.end()) == related.end(), "a related document is repeated");
  for (const auto& path : related) FUZZ_CHECK(read.contains(path), "a related document was never read");
  return 0;
}
