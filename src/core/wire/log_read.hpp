#pragma once
// Reading log entries, records and events back from their written forms: whole arrays here, each
// type's reader declared beside its `write_json` (core/model.hpp, core/record.hpp,
// core/event.hpp) and defined in core/wire/log_read.cpp.
//
// Every reader accepts what the matching `write_json` writes, so a value written and read back
// compares equal to itself and writes the same text again. As with the other readers:
//   - a structure is an object, or an array holding its member values in field order;
//   - members the writer always writes are required, optional ones may be absent or null, and
//     unknown members are ignored;
//   - a variant without data is its bare name, a variant with data an object whose one member
//     is the variant's name; a bare name for a variant that carries data, or an object for one
//     that does not, is an error.
// Errors name the type, the member or variant, and the problem, from the outside in:
//   LogEntry: invalid member "record": Record: unknown variant "Foo"

#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/event.hpp"
#include "core/model.hpp"
#include "core/record.hpp"

namespace zorv::core {

// A whole array; an error names the position: "log entry 12: LogEntry: ...", "event 3: Event: ...".
Result<Log> read_log(const Json& doc);
Result<std::vector<Event>> read_events(const Json& doc);

}  // namespace zorv::core
