// The written form of a whole trace, from the field tables its reader walks too
// (replay/trace_fields.hpp).
#include <string>

#include "base/json.hpp"
#include "replay/trace.hpp"
#include "replay/trace_fields.hpp"

namespace zorv::replay {

TraceResult<std::string> Trace::to_json() const {
  try {
    return pretty(core::wire::write_fields(*this));
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(TraceError::json(error.what()));
  }
}

}  // namespace zorv::replay
