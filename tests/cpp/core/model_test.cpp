// The model vocabulary: its written forms and the readers used by policy documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/model.hpp"
#include "core/primitives.hpp"
#include "json_forms.hpp"

namespace zorv::core {
namespace {

using zorv::testing::expect_forms;
using zorv::testing::FormCase;

// Schema without versioning. Its parameters list "type" before "properties", so the written form
// shows the key sorting applied to dynamic values.
ToolSchema read_file_schema() {
  return ToolSchema{"read_file", "Reads a file.", Json::parse(R"({"type": "object", "properties": {"path": {}}})"),
                    std::nullopt};
}

// The default budget is 128000 tokens, op ids print as "op:" plus their full 64-bit decimal, and
// debug_form escapes quote, backslash and newline inside the name.
TEST(ModelVocabulary, DefaultsAndTextForms) {
  EXPECT_EQ(TokenBudget{}.max_tokens, 128000u);
  EXPECT_EQ(to_string(OpId{0}), "op:0");
  EXPECT_EQ(to_string(OpId{18446744073709551615u}), "op:18446744073709551615");
  EXPECT_EQ(debug_form(ModelSelector::named("big")), R"(Named("big"))");
  EXPECT_EQ(debug_form(ModelSelector::named("a\"b\\c\nd")), R"(Named("a\"b\\c\nd"))");
  EXPECT_EQ(SamplingParams{}.with_temperature(0.5F).temperature, 0.5F);
}

// Each case gives a label, a written value and the compact text it must match. A 32-bit
// temperature is written as a double: 0.2F becomes 0.20000000298023224, the float nearest 0.2.
// Zero is written as 0.0, and 1 << 40 as 1099511627776 without loss.
TEST(ModelForms, SelectorParamsAndBudget) {
  expect_forms({
      {"selector", write_json(ModelSelector::named("small")), R"({"Named":"small"})"},
      {"selector escapes as JSON", write_json(ModelSelector::named("q\"x")), R"({"Named":"q\"x"})"},
      {"fresh params", write_json(SamplingParams{}), R"({"temperature":null,"max_tokens":null})"},
      {"temperature is widened", write_json(SamplingParams{}.with_temperature(0.2F)),
       R"({"temperature":0.20000000298023224,"max_tokens":null})"},
      {"zero temperature", write_json(SamplingParams{0.0F, 4096}), R"({"temperature":0.0,"max_tokens":4096})"},
      {"default budget", write_json(TokenBudget{}), R"({"max_tokens":128000})"},
      {"large budget", write_json(TokenBudget{1ULL << 40}), R"({"max_tokens":1099511627776})"},
  });
}

// Versioning is written only when set, as a fourth key after parameters. Read-only versioning
// writes its absent expected argument as null rather than leaving it out.
TEST(ModelForms, ToolSchemaAndVersioning) {
  ToolSchema versioned = read_file_schema();
  versioned.versioning = ToolVersioning{"path", "expected_version"};
  ToolSchema read_only = read_file_schema();
  read_only.versioning = ToolVersioning{"path", std::nullopt};
  expect_forms({
      {"versioning without expected arg", write_json(ToolVersioning{"path", std::nullopt}),
       R"({"object_arg":"path","expected_version_arg":null})"},
      // Parameters are a dynamic value and come out key-sorted.
      {"schema without versioning has three keys", write_json(read_file_schema()),
       R"({"name":"read_file","description":"Reads a file.","parameters":{"properties":{"path":{}},"type":"object"}})"},
      {"versioning is the fourth and last key", write_json(versioned),
       R"({"name":"read_file","description":"Reads a file.","parameters":{"properties":{"path":{}},"type":"object"},)"
       R"("versioning":{"object_arg":"path","expected_version_arg":"expected_version"}})"},
      {"read-only versioning", write_json(read_only).at("versioning"),
       R"({"object_arg":"path","expected_version_arg":null})"},
  });
  // Three members means that unset versioning leaves its key out entirely rather than writing
  // null.
  EXPECT_EQ(write_json(read_file_schema()).size(), 3u);
  // back() is the last member, so this pins versioning to the final position as well as fixing its
  // content.
  EXPECT_EQ(write_json(versioned).back(), write_json(*versioned.versioning));
}

// Data-less stop reasons are written as bare names and Other as a one-member object. A call whose
// args are an empty Json is written with null args.
TEST(ModelForms, OutputsAndStopReasons) {
  const ToolCall call{"call_1", "docs_list", Json::parse(R"({"z": 1, "a": [true]})")};
  const ModelOutput plain{"Hi", std::nullopt, {}, stop::EndTurn{}};
  const ModelOutput calling{"", "thinking", {call, ToolCall{"call_2", "docs_read", Json()}}, stop::ToolUse{}};
  expect_forms({
      {"end turn", write_json(StopReason{stop::EndTurn{}}), R"("EndTurn")"},
      {"tool use", write_json(StopReason{stop::ToolUse{}}), R"("ToolUse")"},
      {"max tokens", write_json(StopReason{stop::MaxTokens{}}), R"("MaxTokens")"},
      {"other", write_json(StopReason{stop::Other{"content_filter"}}), R"({"Other":"content_filter"})"},
      {"tool call args key-sorted", write_json(call),
       R"({"id":"call_1","name":"docs_list","args":{"a":[true],"z":1}})"},
      {"absent reasoning is null, not omitted", write_json(plain),
       R"({"text":"Hi","reasoning":null,"tool_calls":[],"stop":"EndTurn"})"},
      {"reasoning and calls in order", write_json(calling),
       R"({"text":"","reasoning":"thinking","tool_calls":[{"id":"call_1","name":"docs_list","args":{"a":[true],"z":1}},)"
       R"({"id":"call_2","name":"docs_read","args":null}],"stop":"ToolUse"})"},
  });
}

// The args fragment is incomplete JSON, so it stays a string with its quote escaped. Usage's extra
// is a dynamic value and comes out key-sorted.
TEST(ModelForms, DeltasAndUsage) {
  expect_forms({
      {"text", write_json(ModelDelta{delta::Text{"Hel"}}), R"({"Text":"Hel"})"},
      {"reasoning", write_json(ModelDelta{delta::Reasoning{"hmm"}}), R"({"Reasoning":"hmm"})"},
      {"call start", write_json(ModelDelta{delta::ToolCallStart{"c1", "docs_read"}}),
       R"({"ToolCallStart":{"id":"c1","name":"docs_read"}})"},
      {"args fragment kept as text", write_json(ModelDelta{delta::ToolCallArgsDelta{"c1", R"({"pa)"}}),
       R"({"ToolCallArgsDelta":{"id":"c1","json_fragment":"{\"pa"}})"},
      {"call end", write_json(ModelDelta{delta::ToolCallEnd{"call_1"}}), R"({"ToolCallEnd":{"id":"call_1"}})"},
      {"usage", write_json(Usage{812, 40, Json()}), R"({"input_tokens":812,"output_tokens":40,"extra":null})"},
      {"usage extra key-sorted", write_json(Usage{1, 2, Json()}.with_extra(Json::parse(R"({"cost": 3, "cached": 0})"))),
       R"({"input_tokens":1,"output_tokens":2,"extra":{"cached":0,"cost":3}})"},
  });
}

// Only a one-member object keyed "Named" with a string value is accepted.
TEST(ModelReadSelector, AcceptsOnlyNamed) {
  auto big = read_model_selector(Json::parse(R"({"Named": "big"})"));
  ASSERT_TRUE(big) << big.error().describe();
  EXPECT_EQ(*big, ModelSelector::named("big"));

  // message() is only the outermost level, so a non-string under "Named" reports just the variant.
  // Anything not shaped as a one-member object, including a bare string or an array, gets the same
  // shape message.
  const std::vector<std::pair<const char*, const char*>> rejected = {
      {R"({"Tier": "big"})", R"(ModelSelector: unknown variant "Tier", expected "Named")"},
      {R"({"Named": 3})", R"(ModelSelector: invalid variant "Named")"},
      {R"({"Named": "big", "Tier": "small"})", R"(ModelSelector: expected an object with one member, "Named")"},
      {R"({})", R"(ModelSelector: expected an object with one member, "Named")"},
      {R"("big")", R"(ModelSelector: expected an object with one member, "Named")"},
      {R"(["big"])", R"(ModelSelector: expected an object with one member, "Named")"},
  };
  for (const auto& [text, message] : rejected) {
    SCOPED_TRACE(text);
    auto read = read_model_selector(Json::parse(text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), message);
  }
}

// An absent key and null both read as absent, unknown members are skipped, and an integer
// temperature is taken as a number. The array form is positional (temperature, then max_tokens),
// and a shorter array, even an empty one, leaves the rest absent. 4294967295 is the largest
// max_tokens accepted.
TEST(ModelReadSamplingParams, MissingOrNullMeansAbsent) {
  const std::vector<std::pair<const char*, SamplingParams>> cases = {
      {R"({})", SamplingParams{}},
      {R"({"temperature": null, "max_tokens": null})", SamplingParams{}},
      {R"({"temperature": 0.5, "unknown": [1]})", SamplingParams{0.5F, std::nullopt}},
      {R"({"max_tokens": 4294967295})", SamplingParams{std::nullopt, 4294967295u}},
      {R"({"temperature": 1, "max_tokens": 0})", SamplingParams{1.0F, 0u}},
      {R"([0.25, 7])", SamplingParams{0.25F, 7u}},
      {R"([null, 7])", SamplingParams{std::nullopt, 7u}},
      {R"([])", SamplingParams{}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto read = read_sampling_params(Json::parse(text));
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, expected);
  }
}

// 0.2 is stored as the nearest 32-bit float, so writing it back shows that float's double
// expansion rather than 0.2.
TEST(ModelReadSamplingParams, TemperatureIsStoredAsThirtyTwoBitFloat) {
  auto read = read_sampling_params(Json::parse(R"({"temperature": 0.2})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->temperature, 0.2F);
  EXPECT_EQ(compact(write_json(*read)), R"({"temperature":0.20000000298023224,"max_tokens":null})");
}

// 1e300 is outside float range and is refused rather than stored. -1, 1.5 and 4294967296 all fall
// outside the 32-bit unsigned range. A bare number is neither object nor array, so it gets the
// object message.
TEST(ModelReadSamplingParams, RejectsWronglyTypedValues) {
  const std::vector<std::pair<const char*, const char*>> rejected = {
      {R"({"temperature": "hot"})", R"(SamplingParams: invalid member "temperature")"},
      {R"({"temperature": 1e300})", R"(SamplingParams: invalid member "temperature")"},
      {R"({"max_tokens": -1})", R"(SamplingParams: invalid member "max_tokens")"},
      {R"({"max_tokens": 1.5})", R"(SamplingParams: invalid member "max_tokens")"},
      {R"({"max_tokens": 4294967296})", R"(SamplingParams: invalid member "max_tokens")"},
      {R"(["hot"])", R"(SamplingParams: invalid member "temperature")"},
      {R"(0.5)", R"(SamplingParams: expected an object)"},
  };
  for (const auto& [text, message] : rejected) {
    SCOPED_TRACE(text);
    auto read = read_sampling_params(Json::parse(text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), message);
  }
}

// Unlike SamplingParams, max_tokens here must be present and non-null; the array form still
// carries the full 64-bit range.
TEST(ModelReadTokenBudget, MaxTokensIsRequired) {
  auto read = read_token_budget(Json::parse(R"({"max_tokens": 64000, "note": "x"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->max_tokens, 64000u);
  auto from_array = read_token_budget(Json::parse(R"([18446744073709551615])"));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->max_tokens, 18446744073709551615u);

  const std::vector<std::pair<const char*, const char*>> rejected = {
      {R"({})", R"(TokenBudget: missing member "max_tokens")"},
      {R"({"max_tokens": null})", R"(TokenBudget: invalid member "max_tokens")"},
      {R"({"max_tokens": -5})", R"(TokenBudget: invalid member "max_tokens")"},
      {R"({"max_tokens": "128000"})", R"(TokenBudget: invalid member "max_tokens")"},
  };
  for (const auto& [text, message] : rejected) {
    SCOPED_TRACE(text);
    auto bad = read_token_budget(Json::parse(text));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), message);
  }
}

// The expected version argument may be missing, null or a string; the array form is object_arg,
// then expected_version_arg.
TEST(ModelReadToolVersioning, ObjectArgRequiredExpectedOptional) {
  const std::vector<std::pair<const char*, ToolVersioning>> cases = {
      {R"({"object_arg": "path"})", ToolVersioning{"path", std::nullopt}},
      {R"({"object_arg": "path", "expected_version_arg": null})", ToolVersioning{"path", std::nullopt}},
      {R"({"object_arg": "path", "expected_version_arg": "rev"})", ToolVersioning{"path", "rev"}},
      {R"(["path", "rev"])", ToolVersioning{"path", "rev"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto read = read_tool_versioning(Json::parse(text));
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, expected);
  }
  auto missing = read_tool_versioning(Json::parse(R"({"expected_version_arg": "rev"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(ToolVersioning: missing member "object_arg")");
  // A number where a string is needed is rejected, not converted.
  auto mistyped = read_tool_versioning(Json::parse(R"({"object_arg": "path", "expected_version_arg": 2})"));
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().message(), R"(ToolVersioning: invalid member "expected_version_arg")");
}

// Unknown members such as "extra" are skipped, and this text reads back equal to read_file_schema.
TEST(ModelReadToolSchema, ParametersRequiredVersioningOptional) {
  auto plain = read_tool_schema(Json::parse(R"({"name": "read_file", "description": "Reads a file.",
      "parameters": {"type": "object", "properties": {"path": {}}}, "extra": 1})"));
  ASSERT_TRUE(plain) << plain.error().describe();
  EXPECT_EQ(*plain, read_file_schema());

  // A null parameters value is accepted and kept as null, so "required" means the key must exist,
  // not that it must hold an object.
  auto null_parameters = read_tool_schema(Json::parse(R"({"name": "n", "description": "d", "parameters": null})"));
  ASSERT_TRUE(null_parameters);
  EXPECT_TRUE(null_parameters->parameters.is_null());

  // The array form gives versioning in the fourth position.
  auto versioned = read_tool_schema(Json::parse(
      R"(["write", "Writes.", {"type": "object"}, {"object_arg": "path", "expected_version_arg": "rev"}])"));
  ASSERT_TRUE(versioned) << versioned.error().describe();
  EXPECT_EQ(versioned->versioning, (ToolVersioning{"path", "rev"}));
}

TEST(ModelReadToolSchema, RejectsIncompleteOrMistypedDocuments) {
  // message() is the outermost level and chain().back() the innermost reason; when a member is
  // simply missing, the chain holds one level and both match.
  struct Rejected {
    const char* text;
    const char* message;
    const char* innermost;
  };
  // A wrongly typed name ends in a bare "expected a string" with no type prefix, while a bad
  // versioning ends in ToolVersioning's own message. A two-element array lacks the third position
  // and is reported as that missing member by name.
  const std::vector<Rejected> rejected = {
      {R"({"name": "n", "description": "d"})", R"(ToolSchema: missing member "parameters")",
       R"(ToolSchema: missing member "parameters")"},
      {R"({"description": "d", "parameters": {}})", R"(ToolSchema: missing member "name")",
       R"(ToolSchema: missing member "name")"},
      {R"({"name": 1, "description": "d", "parameters": {}})", R"(ToolSchema: invalid member "name")",
       "expected a string"},
      {R"({"name": "n", "description": "d", "parameters": {}, "versioning": {}})",
       R"(ToolSchema: invalid member "versioning")", R"(ToolVersioning: missing member "object_arg")"},
      {R"({"name": "n", "description": "d", "parameters": {}, "versioning": "path"})",
       R"(ToolSchema: invalid member "versioning")", "ToolVersioning: expected an object"},
      {R"(["n", "d"])", R"(ToolSchema: missing member "parameters")", R"(ToolSchema: missing member "parameters")"},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.text);
    auto read = read_tool_schema(Json::parse(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
    EXPECT_EQ(read.error().chain().back(), c.innermost);
  }
}

// to_dynamic turns the writer's ordered tree into a dynamic value without going through text, so
// this checks the readers against the written forms directly.
TEST(ModelReadRoundTrip, WrittenFormsReadBack) {
  ToolSchema versioned = read_file_schema();
  versioned.versioning = ToolVersioning{"path", "expected_version"};
  for (const auto& schema : {read_file_schema(), versioned}) {
    auto read = read_tool_schema(to_dynamic(write_json(schema)));
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, schema);
  }
  // 0.7F survives because the double written for a float converts back to the same float.
  for (const auto& params : {SamplingParams{}, SamplingParams{0.7F, 512u}}) {
    auto read = read_sampling_params(to_dynamic(write_json(params)));
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, params);
  }
  auto budget = read_token_budget(to_dynamic(write_json(TokenBudget{})));
  ASSERT_TRUE(budget);
  EXPECT_EQ(*budget, TokenBudget{});
  auto selector = read_model_selector(to_dynamic(write_json(ModelSelector::named("medium"))));
  ASSERT_TRUE(selector);
  EXPECT_EQ(*selector, ModelSelector::named("medium"));
}

}  // namespace
}  // namespace zorv::core
