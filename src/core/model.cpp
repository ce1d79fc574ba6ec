/*
 * Renders a model selector as Named(...), its name quoted as a literal.
 */
#include "core/model.hpp"

#include <string>

#include "base/literal.hpp"

namespace zorv::core {

std::string debug_form(const ModelSelector& selector) { return "Named(" + quote_literal(selector.name) + ")"; }

}  // namespace zorv::core
