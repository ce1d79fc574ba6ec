/*
 * Renders a DoneReason as its alternative's name, quoting an Error's message like a string
 * literal, e.g. Error("disk full").
 */
#include "core/command.hpp"

#include "base/literal.hpp"
#include "base/overloaded.hpp"

namespace zorv::core {

std::string to_string(const DoneReason& reason) {
  return std::visit(overloaded{
                        [](const done::EndTurn&) { return std::string("EndTurn"); },
                        [](const done::Cancelled&) { return std::string("Cancelled"); },
                        [](const done::Error& e) { return "Error(" + quote_literal(e.message) + ")"; },
                    },
                    reason);
}

}  // namespace zorv::core
