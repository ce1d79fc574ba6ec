// Redaction of secrets.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace zorv {
namespace {

// name becomes the gtest case name after cleaning; redacted is the text redact must return for
// text and secret.
struct RedactCase {
  const char* name;
  std::string_view text;
  std::string_view secret;
  std::string_view redacted;
};

constexpr std::string_view kKey = "sk-test-0123456789";

// The cases fix where a copy of the secret counts as a whole token: both back-to-back copies are
// masked, but copies glued to a letter or digit are left as they are. Secrets of seven characters
// or fewer, and the empty secret, change nothing.
const RedactCase kRedactCases[] = {
    {"a word", "invalid key sk-test-0123456789 given", kKey, "invalid key [redacted] given"},
    {"every occurrence", "sk-test-0123456789 and sk-test-0123456789", kKey, "[redacted] and [redacted]"},
    {"quoted and in a header", R"({"key":"sk-test-0123456789"} Bearer sk-test-0123456789)", kKey,
     R"({"key":"[redacted]"} Bearer [redacted])"},
    {"after an equals sign", "url?api_key=sk-test-0123456789&x=1", kKey, "url?api_key=[redacted]&x=1"},
    {"back to back", "sk-test-0123456789sk-test-0123456789.", kKey, "[redacted][redacted]."},
    {"inside a longer word", "xsk-test-0123456789 sk-test-01234567890", kKey,
     "xsk-test-0123456789 sk-test-01234567890"},
    {"one whole among parts", "sk-test-0123456789a, sk-test-0123456789", kKey, "sk-test-0123456789a, [redacted]"},
    {"a key that starts and ends with punctuation", "x-secret-key-1-y", "-secret-key-1-", "x[redacted]y"},
    {"a local server's placeholder", "Failed to connect to localhost port 1; local", "local",
     "Failed to connect to localhost port 1; local"},
    {"a one-letter key", "end marker k", "k", "end marker k"},
    {"seven characters", "key hunter2", "hunter2", "key hunter2"},
    {"eight characters", "key hunter22", "hunter22", "key [redacted]"},
    {"no secret", "nothing", "", "nothing"},
};

class Redact : public testing::TestWithParam<RedactCase> {};

TEST_P(Redact, MasksTheSecretWhereItStandsAsAWholeToken) {
  const auto& c = GetParam();
  // The text is copied into a std::string for redact; only the returned text is checked.
  EXPECT_EQ(redact(std::string(c.text), c.secret), c.redacted);
}

// gtest accepts only letters, digits and underscores in case names, so every other character
// becomes '_'. The cast to unsigned char is there because std::isalnum is undefined for negative
// char values.
INSTANTIATE_TEST_SUITE_P(Cases, Redact, testing::ValuesIn(kRedactCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
}  // namespace zorv
