#include "core/event.hpp"

#include "base/overloaded.hpp"
#include "core/wire/json_write.hpp"
#include "core/wire/wire_fields.hpp"
#include "core/wire/wire_names.hpp"

namespace zorv::core {

std::string_view to_string(SteerMode mode) {
  switch (mode) {
    case SteerMode::Queue: return "Queue";
    case SteerMode::Interrupt: return "Interrupt";
    case SteerMode::AppendAndContinue: return "AppendAndContinue";
  }
  return "Queue";  // unreachable: every mode is listed above
}

OrderedJson write_json(const Decision& decision) {
  return std::visit(
      overloaded{
          [](const decision::Allow&) { return OrderedJson(std::string(wire_name_of<Decision, decision::Allow>)); },
          [](const decision::Deny& d) { return tagged(wire_name_of<Decision, decision::Deny>, wire::write_fields(d)); },
      },
      decision);
}

OrderedJson write_json(SteerMode mode) { return std::string(to_string(mode)); }

OrderedJson write_json(const Event& event) {
  const std::string_view name = wire_name(event);
  return std::visit(overloaded{
                        // Variants without fields are written as their bare name.
                        [&](const event::UserAbort&) { return OrderedJson(std::string(name)); },
                        [&](const event::CompactContext&) { return OrderedJson(std::string(name)); },
                        [&](const auto& e) { return tagged(name, wire::write_fields(e)); },
                    },
                    event);
}

}  // namespace zorv::core
