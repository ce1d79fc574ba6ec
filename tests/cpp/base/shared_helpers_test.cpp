// The helpers every library shares: error chains, JSON conventions, token estimates, literals.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/literal.hpp"
#include "base/tokens.hpp"

namespace zorv {
namespace {

// context returns a new Error with the given message outermost, so chain lists the messages from
// the last wrap inward and describe joins them with ": ".
TEST(ErrorChain, ContextWrapsOutermostFirst) {
  Error inner{"connection refused"};
  Error outer = inner.context("sending request").context("calling model");
  EXPECT_EQ(outer.message(), "calling model");
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"calling model", "sending request", "connection refused"}));
  EXPECT_EQ(outer.describe(), "calling model: sending request: connection refused");
  // The original is untouched when wrapped through a const reference.
  EXPECT_EQ(inner.chain().size(), 1u);
}

// context on a Result passes a value through untouched and wraps only an error, putting the new
// message in front of the original.
TEST(ErrorChain, ResultContextOnlyWrapsFailures) {
  Result<int> ok = 4;
  Result<int> bad = fail("disk full");
  EXPECT_EQ(*context(std::move(ok), "saving"), 4);
  auto wrapped = context(std::move(bad), "saving");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "saving");
  EXPECT_EQ(wrapped.error().chain().back(), "disk full");
}

// embed keeps the dynamic value's keys sorted, "alpha" before "zeta" and "a" before "b", while the
// ordered record keeps its own insertion order.
TEST(JsonConventions, DynamicValuesAreKeySortedInsideOrderedRecords) {
  Json dynamic = Json::parse(R"({"zeta": 1, "alpha": {"b": 2, "a": 1}})");
  OrderedJson record;
  record["z_first"] = 1;
  record["a_second"] = embed(dynamic);
  EXPECT_EQ(compact(record), R"({"z_first":1,"a_second":{"alpha":{"a":1,"b":2},"zeta":1}})");
}

// widen turns the float into a double exactly, so the written number is the float's nearest binary
// value, 0.20000000298023224, not 0.2.
TEST(JsonConventions, FloatsAreWidenedWhenWritten) {
  OrderedJson value = widen(0.2F);
  EXPECT_EQ(compact(value), "0.20000000298023224");
  EXPECT_EQ(compact(OrderedJson(widen(0.85F))), "0.8500000238418579");
}

TEST(JsonConventions, PrettyFormUsesTwoSpaces) {
  OrderedJson value;
  value["a"] = 1;
  EXPECT_EQ(pretty(value), "{\n  \"a\": 1\n}");
}

TEST(JsonConventions, StringifyKeepsStringsAndCompactsOthers) {
  EXPECT_EQ(stringify(Json("plain text")), "plain text");
  EXPECT_EQ(stringify(Json::parse(R"({"b": [1, 2], "a": null})")), R"({"a":null,"b":[1,2]})");
}

// The estimate is ceil(bytes / 4) with a floor of one: 5 bytes give 2, 400 give 100, and an empty
// text still gives 1.
TEST(TokenEstimates, TextIsQuarterOfBytesRoundedUpAtLeastOne) {
  struct Case {
    std::string text;
    std::uint32_t expected;
  };
  for (const auto& [text, expected] :
       {Case{"", 1}, Case{"a", 1}, Case{"abcd", 1}, Case{"abcde", 2}, Case{std::string(400, 'x'), 100}}) {
    EXPECT_EQ(estimate_text_tokens(text), expected) << text.size() << " bytes";
  }
}

// Strings are measured by their contents and other values by their compact JSON, then counted by
// the same quarter-of-bytes rule.
TEST(TokenEstimates, ValuesUseStringContentsOrCompactJson) {
  EXPECT_EQ(estimate_value_tokens(Json("abcdefgh")), 2u);            // contents only, no quotes
  EXPECT_EQ(estimate_value_tokens(Json::parse(R"({"a": 1})")), 2u);  // {"a":1} is 7 bytes
  EXPECT_EQ(estimate_value_tokens(Json()), 1u);                      // null
}

TEST(Literal, QuotesLikeSourceCode) {
  EXPECT_EQ(quote_literal("plain"), "\"plain\"");
  EXPECT_EQ(quote_literal("say \"hi\"\n\\"), R"("say \"hi\"\n\\")");
  EXPECT_EQ(quote_literal(std::string("a\0b", 3)), R"("a\0b")");
  EXPECT_EQ(quote_literal("\x1b"), R"("\u{1b}")");
  EXPECT_EQ(quote_literal("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

// The result is rounded to the requested digits and always uses '.', so 0.95F, which widens to a
// double just under 0.95, still prints as 0.950000.
TEST(Literal, FixedDecimalsIndependentOfLocale) {
  EXPECT_EQ(format_fixed(0.421875, 6), "0.421875");
  EXPECT_EQ(format_fixed(static_cast<double>(0.95F), 6), "0.950000");
  EXPECT_EQ(format_fixed(static_cast<double>(0.85F), 2), "0.85");
  EXPECT_EQ(format_fixed(0.0, 2), "0.00");
}

}  // namespace
}  // namespace zorv
