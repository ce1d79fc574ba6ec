// The readers of stored forms — log entries, events, turn policies and trace files — over any
// input: they never crash, and whatever they accept is written back in a form they read again to
// the same value (written twice, the text is the same).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/event.hpp"
#include "core/record.hpp"
#include "core/wire/log_read.hpp"
#include "core/policy/document.hpp"
#include "fuzz_check.hpp"
#include "replay/trace_read.hpp"

namespace {

using namespace zorv;

// Reads a document, writes the value back and reads that again. The second read must succeed and
// write the same compact text as the first. Input the reader rejects is not checked.
template <class Read>
void check_round_trip(const Json& doc, Read read, const char* what) {
  const auto first = read(doc);
  if (!first) return;
  const std::string written = compact(core::write_json(*first));
  const auto second = read(to_dynamic(core::write_json(*first)));
  FUZZ_CHECK(second.has_value(), what);
  FUZZ_CHECK(compact(core::write_json(*second)) == written, what);
}

// The same round trip for readers that return a list: each item is written on its own into one
// array, which is then read back as a whole.
template <class Read>
void check_list_round_trip(const Json& doc, Read read, const char* what) {
  const auto first = read(doc);
  if (!first) return;
  OrderedJson written = OrderedJson::array();
  for (const auto& item : *first) written.push_back(core::write_json(item));
  const auto second = read(to_dynamic(written));
  FUZZ_CHECK(second.has_value(), what);
  OrderedJson rewritten = OrderedJson::array();
  for (const auto& item : *second) rewritten.push_back(core::write_json(item));
  FUZZ_CHECK(compact(rewritten) == compact(written), what);
}

// A trace is read from the raw bytes, not from parsed JSON, and compared by the text its to_json
// gives on the first and second writing.
void check_trace(std::string_view bytes) {
  const auto first = replay::read_trace(bytes);
  if (!first) return;
  const auto written = first->to_json();
  if (!written) return;  // a trace read from a file may hold what cannot be written (invalid UTF-8)
  const auto second = replay::read_trace(*written);
  FUZZ_CHECK(second.has_value(), "a written trace does not read back");
  const auto rewritten = second->to_json();
  FUZZ_CHECK(rewritten && *rewritten == *written, "a trace changes when written twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte chooses the reader: 0 for traces, 1 to 6 for the single readers below, and 7
  // for the default branch; the remaining bytes are its input.
  const auto reader = data[0] % 8;
  if (reader == 0) {
    check_trace(bytes);
    return 0;
  }
  const Json doc = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // Input that is not JSON is dropped here, so readers 1 to 7 only ever see parsed documents.
  if (doc.is_discarded()) return 0;
  switch (reader) {
    case 1: check_list_round_trip(doc, core::read_log, "a log changes when written and read back"); break;
    case 2: check_list_round_trip(doc, core::read_events, "events change when written and read back"); break;
    case 3: check_round_trip(doc, core::read_log_entry, "a log entry changes when written and read back"); break;
    case 4: check_round_trip(doc, core::read_event, "an event changes when written and read back"); break;
    case 5:
      check_round_trip(doc, core::read_static_policy, "a static policy changes when written and read back");
      break;
    case 6:
      check_round_trip(doc, core::read_routing_policy, "a routing policy changes when written and read back");
      break;
    default:
      // Skills and agent seeds are round-tripped on the same document; decode_policy is only
      // called, so it is checked for crashes alone.
      check_round_trip(doc, core::read_skill_descriptor, "a skill changes when written and read back");
      check_round_trip(doc, core::read_agent_seed, "an agent seed changes when written and read back");
      (void)core::decode_policy(doc);
  }
  return 0;
}
