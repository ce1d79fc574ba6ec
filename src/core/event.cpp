#include "core/event.hpp"

namespace zorv::core {

std::string_view to_string(SteerMode mode) {
  switch (mode) {
    case SteerMode::Queue: return "Queue";
    case SteerMode::Interrupt: return "Interrupt";
    case SteerMode::AppendAndContinue: return "AppendAndContinue";
  }
  return "Queue";  // unreachable: every mode is listed above
}

}  // namespace zorv::core
