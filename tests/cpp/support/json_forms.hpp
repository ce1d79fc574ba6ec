#pragma once
// Checking written JSON forms: a table of (label, written value, expected compact text).

#include <vector>

#include "base/json.hpp"

namespace zorv::testing {

struct FormCase {
  const char* label;
  OrderedJson written;
  const char* expected;
};

// Each case's written value, as compact text, is exactly its expected text.
void expect_forms(const std::vector<FormCase>& cases);

}  // namespace zorv::testing
