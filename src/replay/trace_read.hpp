#pragma once
// Reading trace files back.
//
// The reader accepts the file form `Trace::to_json` writes. It checks the codename, refuses a
// format version newer than this build writes, and reads every event and log entry with the
// kernel's readers; a failure names the member and the position ("event 12: ...").
// Messages are those of `TraceError`: "trace (de)serialization error: ...",
// "unsupported trace format version 2 (this build supports up to 1)", "trace IO error: ...".

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "replay/trace.hpp"

namespace zorv::replay {

Result<Trace> read_trace(std::string_view bytes);

// Reads the whole file at `path`, then `read_trace`.
Result<Trace> load_trace(const std::filesystem::path& path);

}  // namespace zorv::replay
