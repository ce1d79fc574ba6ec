/*
 * Compares each case's written JSON, as compact text, with its expected text, under the case
 * label.
 */
#include "json_forms.hpp"

#include <gtest/gtest.h>

namespace zorv::testing {

void expect_forms(const std::vector<FormCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(compact(c.written), c.expected);
  }
}

}  // namespace zorv::testing
