// Typed reading of JSON documents: structures by member name or by position, and clear errors.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_read.hpp"

namespace zorv {
namespace {

// A small structure read the way every reader of a document does it.
struct Window {
  // Read by read_string through read_required, so it has no default and a document without it is
  // rejected with "missing member".
  std::string title;
  // Zero only in a Window built in code; read_window puts 80 here when the member is absent, so a
  // read never leaves zero unless the document says 0.
  std::uint64_t width = 0;
  // Stays empty both when the member is absent and when it is null, as the "defaults" and "nulls"
  // cases show.
  std::optional<bool> visible;
  // The defaulted comparison lets EXPECT_EQ compare a whole read against its expected Window
  // member by member.
  bool operator==(const Window&) const = default;
};

// Passes 65535 as the cap to read_unsigned, so 65536 fails with a message that names the cap,
// while a non-integer fails with the plain "expected an unsigned integer".
Result<std::uint64_t> read_u16(const Json& value) { return read_unsigned(value, 65535); }

// Each step returns the first error it meets, so no later member is read after one fails; the
// errors reach the caller already prefixed with "Window:" and the member name.
Result<Window> read_window(const Json& doc) {
  // The name list fixes the positions for array documents: element 0 is title, 1 is width and 2 is
  // visible. Anything that is neither object nor array, such as a string or null, fails here with
  // "expected an object".
  auto reader = StructReader::open(doc, "Window", {"title", "width", "visible"});
  if (!reader) return std::unexpected(reader.error());
  // Absence fails with "missing member"; an empty array also counts as absent, because it has no
  // element at the title's position.
  auto title = read_required(*reader, "title", read_string);
  if (!title) return std::unexpected(title.error());
  // The default 80 is used only when the member is absent; a present but invalid value such as
  // "wide", -1 or 2.0 still fails.
  auto width = read_or(*reader, "width", read_u16, std::uint64_t{80});
  if (!width) return std::unexpected(width.error());
  // Absent and null both give nullopt; any other non-boolean fails, so a 0 in the third position
  // is rejected.
  auto visible = read_nullable(*reader, "visible", read_bool);
  if (!visible) return std::unexpected(visible.error());
  return Window{std::move(*title), *width, *visible};
}

// Object members may come in any order and unknown members are skipped unread; arrays are matched
// by position and may be shorter or longer than the field list.
TEST(StructReader, ReadsObjectsAndArraysAlike) {
  const std::vector<std::pair<const char*, Window>> cases = {
      {R"({"title": "main", "width": 120, "visible": true})", Window{"main", 120, true}},
      {R"({"visible": false, "width": 1, "title": "reordered"})", Window{"reordered", 1, false}},
      {R"({"title": "defaults"})", Window{"defaults", 80, std::nullopt}},
      {R"({"title": "nulls", "visible": null, "unknown": {"deep": []}})", Window{"nulls", 80, std::nullopt}},
      {R"(["positional", 7, true])", Window{"positional", 7, true}},
      {R"(["short"])", Window{"short", 80, std::nullopt}},
      {R"(["null in place", 9, null])", Window{"null in place", 9, std::nullopt}},
      // Elements past the last field have no name and are ignored, like unknown members.
      {R"(["long", 3, false, "ignored"])", Window{"long", 3, false}},
  };
  for (const auto& [text, expected] : cases) {
    // Tags any failure inside this iteration with the input text, so one failing case can be told
    // from the others.
    SCOPED_TRACE(text);
    auto read = read_window(Json::parse(text));
    // ASSERT stops the iteration before *read is dereferenced, and the described chain shows why
    // the read failed.
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, expected);
  }
}

TEST(StructReader, ErrorsNameTheStructureAndMember) {
  struct Rejected {
    const char* text;
    // Messages from the outermost context inward: the structure and member first, then the
    // reader's own complaint.
    std::vector<std::string> chain;
  };
  const std::vector<Rejected> rejected = {
      {R"({"width": 3})", {R"(Window: missing member "title")"}},
      {R"([])", {R"(Window: missing member "title")"}},
      {R"({"title": 5})", {R"(Window: invalid member "title")", "expected a string"}},
      {R"({"title": "t", "width": "wide"})", {R"(Window: invalid member "width")", "expected an unsigned integer"}},
      {R"({"title": "t", "width": 65536})",
       {R"(Window: invalid member "width")", "expected an unsigned integer no larger than 65535"}},
      {R"({"title": "t", "width": -1})", {R"(Window: invalid member "width")", "expected an unsigned integer"}},
      {R"({"title": "t", "width": 2.0})", {R"(Window: invalid member "width")", "expected an unsigned integer"}},
      {R"({"title": "t", "visible": "yes"})", {R"(Window: invalid member "visible")", "expected a boolean"}},
      {R"(["t", 1, 0])", {R"(Window: invalid member "visible")", "expected a boolean"}},
      {R"("main")", {"Window: expected an object"}},
      {R"(null)", {"Window: expected an object"}},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.text);
    auto read = read_window(Json::parse(c.text));
    ASSERT_FALSE(read);
    // Comparing the whole chain checks the wrapping order as well as the wording.
    EXPECT_EQ(read.error().chain(), c.chain);
  }
}

// find returns nullptr for a missing member but a pointer to a null Json for a member present as
// null; require fails only on the missing one.
TEST(StructReader, RequireAndFindTellAbsentFromNull) {
  const Json doc = Json::parse(R"({"present": null})");
  auto reader = StructReader::open(doc, "Probe", {"present", "absent"});
  ASSERT_TRUE(reader);
  ASSERT_NE(reader->find("present"), nullptr);
  EXPECT_TRUE(reader->find("present")->is_null());
  EXPECT_EQ(reader->find("absent"), nullptr);
  EXPECT_TRUE(reader->require("present"));
  EXPECT_FALSE(reader->require("absent"));
  // A name that is not a field cannot be found by position.
  const Json positional = Json::parse(R"([1, 2])");
  // The field list maps each name to an array index here, so "absent" means element 1.
  auto by_position = StructReader::open(positional, "Probe", {"present", "absent"});
  ASSERT_TRUE(by_position);
  // A name outside the field list has no index, so positional lookup finds nothing.
  EXPECT_EQ(by_position->find("other"), nullptr);
  // Element 1 of [1, 2] is 2, found through the name at index 1.
  EXPECT_EQ(*by_position->find("absent"), Json(2));
}

// read_number also takes integers, giving -2.0 for -2; read_unsigned with no cap takes the largest
// 64-bit value but rejects a negative fraction; read_bool rejects 1; an empty string is a valid
// string, while null is neither a number nor a string.
TEST(JsonRead, ScalarReaders) {
  EXPECT_EQ(read_number(Json(-2)).value(), -2.0);
  EXPECT_EQ(read_number(Json(0.25)).value(), 0.25);
  EXPECT_FALSE(read_number(Json("1")));
  EXPECT_FALSE(read_number(Json()));
  EXPECT_EQ(read_unsigned(Json(18446744073709551615u)).value(), 18446744073709551615u);
  EXPECT_EQ(read_unsigned(Json::parse("0")).value(), 0u);
  EXPECT_FALSE(read_unsigned(Json::parse("-0.5")));
  EXPECT_FALSE(read_bool(Json(1)));
  EXPECT_EQ(read_string(Json("")).value(), "");
  EXPECT_FALSE(read_string(Json()));
}

// A list reader adds a zero-based "element N" context before the element's own chain, and a
// non-array fails with one message and no element context.
TEST(JsonRead, ListsNameTheFailingElement) {
  auto names = read_string_list(Json::parse(R"(["a", "b"])"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_string_list(Json::array()).value(), std::vector<std::string>{});

  auto bad_element = read_string_list(Json::parse(R"(["a", 2])"));
  ASSERT_FALSE(bad_element);
  EXPECT_EQ(bad_element.error().chain(), (std::vector<std::string>{"element 1", "expected a string"}));
  auto not_a_list = read_string_list(Json::parse(R"({"0": "a"})"));
  ASSERT_FALSE(not_a_list);
  EXPECT_EQ(not_a_list.error().message(), "expected an array");

  // Element 0, ["a"], reads as a positional Window; element 1 fails on its title, so the chain
  // nests the list context outside the structure context.
  auto windows = read_list(Json::parse(R"([["a"], {"title": 1}])"), read_window);
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().chain(),
            (std::vector<std::string>{"element 1", R"(Window: invalid member "title")", "expected a string"}));
}

}  // namespace
}  // namespace zorv
