// Request encoding: messages per role, tools, sampling settings, the endpoint.
#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <limits>
#include <optional>

#include "providers/openai_adapter.hpp"

namespace zorv::providers {
namespace {

using core::ContextBlock;
using core::ModelRequest;
using core::Role;
namespace content = core::content;

ContextBlock block(Role role, std::vector<core::ContentPart> parts) { return ContextBlock{role, std::move(parts)}; }

// The key "sk-test" never appears in the body, and "m" becomes its "model" field.
OpenAiAdapter adapter() { return OpenAiAdapter("sk-test", "m"); }

TEST(BuildBody, SystemAndUserWithoutToolsOrSettings) {
  ModelRequest request;
  request.blocks = {block(Role::System, {content::Text{"sys"}}), block(Role::User, {content::Text{"hi"}})};
  // The compact form lists keys alphabetically. `stream` and `stream_options.include_usage` are
  // present even in this minimal request.
  EXPECT_EQ(compact(adapter().build_body(request)),
            R"({"messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}],)"
            R"("model":"m","stream":true,"stream_options":{"include_usage":true}})");
}

struct MessagesCase {
  const char* name;
  ContextBlock block;
  const char* messages;  // the "messages" the block becomes
};

void PrintTo(const MessagesCase& c, std::ostream* os) { *os << c.name; }

class BlockMessages : public ::testing::TestWithParam<MessagesCase> {};

// Only the "messages" array is compared, so each case isolates how one block is encoded.
TEST_P(BlockMessages, EncodeWhatTheRoleCanCarry) {
  ModelRequest request;
  request.blocks = {GetParam().block};
  EXPECT_EQ(compact(adapter().build_body(request).at("messages")), GetParam().messages);
}

// Once encoded, these arguments become a JSON string with sorted keys, "limit" before "path".
const Json kArgs = Json{{"path", "guide/intro.md"}, {"limit", 10}};

// User and system blocks keep their text parts only, concatenated without a separator, so a block
// with no text has "" content. An assistant block with calls gets null content and a `tool_calls`
// array whose arguments are compact JSON strings; without calls it has no `tool_calls` key. A tool
// block gives one message per result: string results are kept verbatim, other results are
// serialized (42 becomes "42", null becomes "null"), and its text parts are dropped.
INSTANTIATE_TEST_SUITE_P(
    Roles, BlockMessages,
    ::testing::Values(
        MessagesCase{"TextPartsConcatenate", block(Role::User, {content::Text{"a"}, content::Text{"b"}}),
                     R"([{"content":"ab","role":"user"}])"},
        MessagesCase{"UserDropsCallsResultsAndRefs",
                     block(Role::User, {content::ToolUse{"c1", "t", kArgs}, content::Text{"q"},
                                        content::ToolResult{"c1", "r"}, content::Ref{"op:3", "gist", 4}}),
                     R"([{"content":"q","role":"user"}])"},
        MessagesCase{"UserWithOnlyARefHasEmptyContent", block(Role::User, {content::Ref{"op:3", "gist", 4}}),
                     R"([{"content":"","role":"user"}])"},
        MessagesCase{"SystemKeepsTextOnly",
                     block(Role::System, {content::Text{"rules"}, content::ToolUse{"c1", "t", kArgs}}),
                     R"([{"content":"rules","role":"system"}])"},
        MessagesCase{"AssistantTextWithoutCallsHasNoToolCallsKey", block(Role::Assistant, {content::Text{"done"}}),
                     R"([{"content":"done","role":"assistant"}])"},
        MessagesCase{"AssistantWithOnlyCallsHasNullContent",
                     block(Role::Assistant, {content::ToolUse{"c1", "docs_read", kArgs},
                                             content::ToolUse{"c2", "docs_list", Json::object()}}),
                     R"([{"content":null,"role":"assistant","tool_calls":[)"
                     R"({"function":{"arguments":"{\"limit\":10,\"path\":\"guide/intro.md\"}","name":"docs_read"},)"
                     R"("id":"c1","type":"function"},)"
                     R"({"function":{"arguments":"{}","name":"docs_list"},"id":"c2","type":"function"}]}])"},
        MessagesCase{"AssistantDropsResultsAndRefs",
                     block(Role::Assistant, {content::Text{"a"}, content::ToolResult{"c1", "r"},
                                             content::Ref{"op:1", "s", 1}, content::Text{"b"}}),
                     R"([{"content":"ab","role":"assistant"}])"},
        MessagesCase{"ToolResultsBecomeOneMessageEach",
                     block(Role::Tool, {content::ToolResult{"c1", "done"}, content::Text{"dropped"},
                                        content::ToolResult{"c2", Json{{"b", 2}, {"a", 1}}},
                                        content::ToolResult{"c3", 42}, content::ToolResult{"c4", nullptr}}),
                     R"([{"content":"done","role":"tool","tool_call_id":"c1"},)"
                     R"({"content":"{\"a\":1,\"b\":2}","role":"tool","tool_call_id":"c2"},)"
                     R"({"content":"42","role":"tool","tool_call_id":"c3"},)"
                     R"({"content":"null","role":"tool","tool_call_id":"c4"}])"},
        MessagesCase{"ToolBlockWithoutResultsAddsNothing", block(Role::Tool, {content::Text{"x"}}), "[]"}),
    [](const auto& info) { return std::string(info.param.name); });

// `ToolVersioning` is not sent. Each tool becomes `{type: "function", function: {name,
// description, parameters}}`.
TEST(BuildBody, ToolsAreFunctionsWithoutVersioning) {
  ModelRequest request;
  request.tools = {core::ToolSchema{"docs_read", "Reads a document.", Json{{"type", "object"}},
                                    core::ToolVersioning{"path", "version"}},
                   core::ToolSchema{"docs_list", "Lists.", Json::object(), std::nullopt}};
  EXPECT_EQ(compact(adapter().build_body(request).at("tools")),
            R"([{"function":{"description":"Reads a document.","name":"docs_read","parameters":{"type":"object"}},)"
            R"("type":"function"},)"
            R"({"function":{"description":"Lists.","name":"docs_list","parameters":{}},"type":"function"}])");
}

// An empty tool list omits the "tools" key entirely, and `request.extra` never reaches the body.
TEST(BuildBody, LeavesOutEmptyToolsAndTheRequestExtra) {
  ModelRequest request;
  request.extra = Json{{"trace", "x"}};
  const Json body = adapter().build_body(request);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(compact(body), R"({"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
}

struct SamplingCase {
  const char* name;
  core::SamplingParams request;
  core::SamplingParams defaults;
  std::optional<std::string> temperature;  // as written; nothing when the key is absent
  // Like `temperature`, this holds the value as written, or nothing when the key is absent.
  std::optional<std::string> max_tokens;
};

void PrintTo(const SamplingCase& c, std::ostream* os) { *os << c.name; }

class Sampling : public ::testing::TestWithParam<SamplingCase> {};

// Each field falls back to the adapter default on its own. A request value of zero counts as set
// and overrides the default.
TEST_P(Sampling, RequestWinsOverAdapterDefault) {
  const auto& c = GetParam();
  ModelRequest request;
  request.params = c.request;
  const Json body = OpenAiAdapter("k", "m").with_default_params(c.defaults).build_body(request);
  // Returns the compact text of the key's value, so that a written null can be told apart from an
  // absent key.
  auto written = [&](const char* key) -> std::optional<std::string> {
    if (!body.contains(key)) return std::nullopt;
    return compact(body.at(key));
  };
  EXPECT_EQ(written("temperature"), c.temperature);
  EXPECT_EQ(written("max_tokens"), c.max_tokens);
}

// The float is widened to double before it is written, so 0.2f appears as 0.20000000298023224. A
// NaN keeps the key, with the value null.
INSTANTIATE_TEST_SUITE_P(
    Settings, Sampling,
    ::testing::Values(
        SamplingCase{"NeitherSet", {}, {}, std::nullopt, std::nullopt},
        SamplingCase{"DefaultUsed", {}, {0.5f, 100u}, "0.5", "100"},
        SamplingCase{"RequestZeroOverridesDefault", {0.0f, 5u}, {0.5f, 100u}, "0.0", "5"},
        SamplingCase{"WidenedFrom32Bits", {0.2f, std::nullopt}, {}, "0.20000000298023224", std::nullopt},
        SamplingCase{
            "NotFiniteIsNull", {std::numeric_limits<float>::quiet_NaN(), std::nullopt}, {}, "null", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Endpoint, IsPlainConcatenation) {
  // "/chat/completions" is appended without normalising slashes, so a trailing slash in the base
  // URL yields "//".
  EXPECT_EQ(OpenAiAdapter("k", "m").with_base_url("http://h/v1").endpoint(), "http://h/v1/chat/completions");
  EXPECT_EQ(OpenAiAdapter("k", "m").with_base_url("http://h/v1/").endpoint(), "http://h/v1//chat/completions");
  const OpenAiAdapter fresh("k", "m");
  // A fresh adapter uses `kDefaultBaseUrl` and allows 4 attempts.
  EXPECT_EQ(fresh.base_url(), kDefaultBaseUrl);
  EXPECT_EQ(fresh.max_attempts(), 4u);
}

}  // namespace
}  // namespace zorv::providers
