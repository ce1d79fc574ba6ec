/*
 * Turns a streamed chat-completion response into model output. `SseDecoder` buffers the arriving
 * chunks, cuts them at line feeds and passes each "data:" line's JSON event to
 * `Accumulator::ingest`, which forwards text, reasoning and tool-call fragments to the sink and
 * keeps running totals. The decoder only holds a reference to the caller's `Accumulator`, so
 * `SseDecoder::finish` must run before `Accumulator::finish` for the trailing lines to count. A
 * body that never carried a "data:" line is kept raw, and `ingest_completion_body` rebuilds it as
 * one event for the same `ingest` path.
 */
#include "providers/sse.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"
#include "providers/cost.hpp"

namespace zorv::providers {

namespace {

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";
// How many leading bytes of a body that is not an event stream are quoted in its error.
constexpr std::size_t kBodyHeadBytes = 200;

// Gives nullptr for a non-object as well as for a missing key, so lookups can be chained on
// arbitrary JSON without a type check at each step.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A non-negative integer member, 0 when missing or of another kind.
std::uint64_t count_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) return 0;
  // A negative integer, such as -3, falls through to 0 like a missing member.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return 0;
}

// Index 2 gives "call_2". Both `ingest` and `finish` use it, so a call without a provider id gets
// the same id in its start, argument and end events.
std::string generated_call_id(std::uint64_t index) { return fmt::format("call_{}", index); }

Json parse_arguments(const std::string& args) {
  // Parsing without exceptions yields a discarded value. So the unfinished text `{"a":` becomes
  // {"_raw": "{\"a\":"} instead of throwing.
  if (trim_ascii_space(args).empty()) return Json::object();
  Json parsed = Json::parse(args, nullptr, false);
  if (parsed.is_discarded()) return Json{{"_raw", args}};
  return parsed;
}

}  // namespace

core::StopReason map_stop(std::string_view finish_reason) {
  // The comparisons are exact, so "STOP" maps to Other("STOP").
  if (finish_reason == "stop") return core::stop::EndTurn{};
  if (finish_reason == "tool_calls" || finish_reason == "function_call") return core::stop::ToolUse{};
  if (finish_reason == "length") return core::stop::MaxTokens{};
  return core::stop::Other{std::string(finish_reason)};
}

void Accumulator::ingest(const Json& event, const host::ModelSink& sink) {
  // Set for every parsed event, even one with no member this method uses.
  any_event = true;
  if (const Json* usage = member(event, "usage"); usage && !usage->is_null()) {
    // Each usage record replaces the counts; a record without a cost keeps an earlier one.
    input_tokens = count_member(*usage, "prompt_tokens");
    output_tokens = count_member(*usage, "completion_tokens");
    if (auto cost = extract_cost(*usage)) reported_cost = cost;
  }

  const Json* choices = member(event, "choices");
  // Only the first choice is read; any further choices are ignored.
  if (!choices || !choices->is_array() || choices->empty()) return;
  const Json& choice = choices->front();

  if (const Json* delta = member(choice, "delta")) {
    // Empty fragments are neither sent nor counted.
    if (const std::string* content = string_member(*delta, "content"); content && !content->empty()) {
      sink.text(*content);
      text += *content;
      output_bytes += content->size();
    }

    // "reasoning" stands in only when "reasoning_content" is absent altogether.
    const Json* thought = member(*delta, "reasoning_content");
    if (!thought) thought = member(*delta, "reasoning");
    if (thought && thought->is_string() && !thought->get_ref<const std::string&>().empty()) {
      const auto& fragment = thought->get_ref<const std::string&>();
      sink.reasoning(fragment);
      reasoning += fragment;
      output_bytes += fragment.size();
    }

    if (const Json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
      for (const Json& call : *calls) {
        // A call without "index" falls to 0, so fragments without indices all merge into entry 0.
        const std::uint64_t index = count_member(call, "index");
        // `operator[]` creates the entry on the first fragment for a new index.
        ToolAccum& entry = tool_calls[index];
        if (const std::string* id = string_member(call, "id"); id && !id->empty()) entry.id = *id;
        if (const Json* function = member(call, "function")) {
          if (const std::string* name = string_member(*function, "name"); name && !name->empty()) entry.name = *name;
          if (const std::string* args = string_member(*function, "arguments")) {
            entry.args += *args;
            output_bytes += args->size();
            // Before the name arrives, fragments are only accumulated. For example, "{" and
            // "\"a\"" arriving first go out as one "{\"a\"" fragment right after the start.
            if (!args->empty() && entry.announced) sink.tool_call_args(entry.id, *args);
          }
        }
        if (!entry.announced && !entry.name.empty()) {
          if (entry.id.empty()) entry.id = generated_call_id(index);
          entry.announced = true;
          sink.tool_call_start(entry.id, entry.name);
          // Fragments that arrived before the name go out at once, right after the start.
          if (!entry.args.empty()) sink.tool_call_args(entry.id, entry.args);
        }
      }
    }
  }

  // A later finish reason replaces an earlier one; a non-string one is ignored.
  if (const std::string* reason = string_member(choice, "finish_reason")) stop = map_stop(*reason);
}

std::pair<core::ModelOutput, core::Usage> Accumulator::finish(const host::ModelSink& sink) && {
  std::vector<core::ToolCall> calls;
  calls.reserve(tool_calls.size());
  for (auto& [index, entry] : tool_calls) {
    // Empty only for an entry that was never announced, which still gets the same generated id.
    std::string id = entry.id.empty() ? generated_call_id(index) : std::move(entry.id);
    sink.tool_call_end(id);
    Json args = parse_arguments(entry.args);
    calls.push_back(core::ToolCall{std::move(id), std::move(entry.name), std::move(args)});
  }
  std::optional<std::string> thought;
  if (!reasoning.empty()) thought = std::move(reasoning);
  core::ModelOutput output{std::move(text), std::move(thought), std::move(calls),
                           stop.value_or(core::StopReason{core::stop::EndTurn{}})};
  return {std::move(output), build_usage(input_tokens, output_tokens, reported_cost, model)};
}

namespace {

// NotJson is kept apart from Skipped so that `handle_line` can retry a line after lossy UTF-8
// repair.
enum class LineOutcome { Skipped, Applied, Done, NotJson };

LineOutcome apply_sse_line(std::string_view line, Accumulator& acc, const host::ModelSink& sink) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // "event:" lines, ":" comments and blank lines all land here. The prefix is matched
  // case-sensitively at the very start of the line.
  if (!line.starts_with(kDataField)) return LineOutcome::Skipped;
  // Both "data:{...}" and "data: {...}" yield the same JSON text.
  const std::string_view data = trim_ascii_space(line.substr(kDataField.size()));
  if (data == kDoneMarker) return LineOutcome::Done;
  const Json event = Json::parse(data, nullptr, false);
  if (event.is_discarded()) return LineOutcome::NotJson;
  acc.ingest(event, sink);
  return LineOutcome::Applied;
}

// Rounds down: 16 << 20 bytes prints as "16 MiB".
std::string mebibytes(std::size_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

}  // namespace

bool ingest_sse_line(std::string_view line, Accumulator& acc, const host::ModelSink& sink) {
  return apply_sse_line(line, acc, sink) == LineOutcome::Done;
}

SseDecoder::SseDecoder(Accumulator& acc, const host::ModelSink& sink, std::stop_token stop)
    : acc_(acc), sink_(sink), stop_(std::move(stop)) {}

void SseDecoder::feed(std::string_view chunk) {
  if (failure_ || stop_.stop_requested()) return;
  if (!saw_data_ && !raw_truncated_) {
    // `raw_` never exceeds the limit, so this cannot underflow. With 10 bytes of room, a 30-byte
    // chunk adds 10 bytes and marks the copy truncated.
    const std::size_t room = kRawBodyLimit - raw_.size();
    raw_.append(chunk.substr(0, room));
    raw_truncated_ = chunk.size() > room;
  }
  buffer_.append(chunk);
  const bool exhausted = take_lines(/*stop_at_end_marker=*/true);
  // An unfinished line already over the limit fails now, without waiting for its line feed. After
  // an end-marker break the buffer holds whole lines, which `handle_line` checks.
  if (exhausted && buffer_.size() > kMaxLineBytes && !failure_) {
    fail_with(fmt::format("an event-stream line is longer than the {} limit", mebibytes(kMaxLineBytes)));
  }
}

bool SseDecoder::take_lines(bool stop_at_end_marker) {
  std::size_t pos = 0;
  std::size_t search = scanned_;  // bytes before it hold no line feed
  bool exhausted = false;
  for (;;) {
    const std::size_t end = buffer_.find('\n', search);
    if (end == std::string::npos) {
      exhausted = true;
      break;
    }
    // Checked before each line, so buffered lines are not applied once a stop is raised.
    if (stop_.stop_requested()) break;
    const std::string_view bytes = std::string_view(buffer_).substr(pos, end - pos);
    pos = end + 1;
    search = pos;
    const bool end_marker = handle_line(bytes);
    // `fail_with` has already emptied the buffer, so this returns without the erase below.
    if (failure_) return false;
    if (end_marker && stop_at_end_marker) break;
  }
  // The handled lines are erased only after the loop, so the views passed to `handle_line` stay
  // valid.
  buffer_.erase(0, pos);
  // A long line arriving in small chunks is scanned once, not once per chunk.
  scanned_ = exhausted ? buffer_.size() : 0;
  return exhausted;
}

// A line is parsed as it arrived; only a line that is not JSON as received, which may be for
// invalid UTF-8 inside its strings, is repaired and parsed again. So a valid line is never copied.
bool SseDecoder::handle_line(std::string_view bytes) {
  if (bytes.size() > kMaxLineBytes) {
    fail_with(fmt::format("an event-stream line is longer than the {} limit", mebibytes(kMaxLineBytes)));
    return false;
  }
  if (bytes.starts_with(kDataField)) {
    // Swapping with an empty string releases the raw copy's memory, not just its contents.
    if (!saw_data_) std::string().swap(raw_);
    saw_data_ = true;
  }
  LineOutcome outcome = apply_sse_line(bytes, acc_, sink_);
  // `decode_lossy` makes a copy, so only a line that failed to parse is copied.
  if (outcome == LineOutcome::NotJson) outcome = apply_sse_line(decode_lossy(bytes), acc_, sink_);
  if (outcome == LineOutcome::Done) saw_done_ = true;
  // Checked after every line, so the limit is passed by at most one line's worth.
  if (acc_.output_bytes > kMaxOutputBytes) {
    fail_with(fmt::format("the model's output (text and tool arguments) is longer than the {} limit",
                          mebibytes(kMaxOutputBytes)));
  }
  return outcome == LineOutcome::Done;
}

void SseDecoder::fail_with(std::string reason) {
  // Once `failure_` is set, `feed` and `finish` return at once.
  failure_ = Error(std::move(reason)).context("error while streaming response");
  std::string().swap(buffer_);
  scanned_ = 0;
}

// Lines that followed the end marker in the last chunk are still whole lines: they are handled
// one by one, as they would have been had the body been cut into chunks differently, and only
// what follows the last line feed is the last line.
void SseDecoder::finish() {
  if (failure_ || stop_.stop_requested()) return;
  take_lines(/*stop_at_end_marker=*/false);
  if (failure_ || stop_.stop_requested() || buffer_.empty()) return;
  // The rest is moved out of `buffer_`, so its bytes stay alive if `handle_line` calls
  // `fail_with`, which swaps `buffer_` away.
  std::string rest = std::move(buffer_);
  buffer_.clear();
  scanned_ = 0;
  handle_line(rest);
}

// Leaves the accumulator and the stop token as they are.
void SseDecoder::reset() {
  std::string().swap(buffer_);
  std::string().swap(raw_);
  scanned_ = 0;
  saw_data_ = saw_done_ = raw_truncated_ = false;
  failure_.reset();
}

std::optional<Error> broken_stream_error(const SseDecoder& decoder, const Accumulator& acc) {
  // A body without any "data:" line is left to `ingest_completion_body`. "[DONE]" or a recorded
  // finish reason marks the stream as complete.
  if (!decoder.saw_data() || decoder.saw_done() || acc.stop) return std::nullopt;
  return Error("the stream ended before its end marker and without a finish reason")
      .context("error while streaming response");
}

Result<void> ingest_completion_body(const SseDecoder& decoder, Accumulator& acc, const host::ModelSink& sink) {
  const std::string_view raw = decoder.raw_body();
  // A truncated or unparsable body gives a null or discarded document, and `member` then finds no
  // "choices".
  const Json doc = decoder.raw_body_truncated() ? Json(nullptr) : Json::parse(raw, nullptr, false);
  const Json* choices = member(doc, "choices");
  const Json* choice = choices && choices->is_array() && !choices->empty() ? &choices->front() : nullptr;
  const Json* message = choice ? member(*choice, "message") : nullptr;
  // A message with neither "content" nor "tool_calls" is not taken as an answer.
  if (!message || !message->is_object() || (!message->contains("content") && !message->contains("tool_calls"))) {
    // `substr` clamps, so a body shorter than 200 bytes is quoted whole.
    return std::unexpected(
        Error(decode_lossy(raw.substr(0, kBodyHeadBytes))).context("endpoint did not return an event stream"));
  }

  // The answer as the one event its stream would have carried.
  Json delta = Json::object();
  for (const char* key : {"content", "reasoning_content", "reasoning"}) {
    // Values are copied as they are, null included; `ingest` skips those that are not strings.
    if (const Json* value = member(*message, key)) delta[key] = *value;
  }
  if (const Json* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
    Json indexed = Json::array();
    std::uint64_t index = 0;
    for (const Json& call : *calls) {
      if (!call.is_object()) continue;
      Json entry = call;
      // Indices follow position among the object entries and overwrite any sent "index". For
      // [call, 5, call], the two calls get 0 and 1.
      entry["index"] = index++;
      indexed.push_back(std::move(entry));
    }
    delta["tool_calls"] = std::move(indexed);
  }
  Json streamed_choice{{"delta", std::move(delta)}};
  // Carrying the finish reason over sets `Accumulator::stop`, just as a streamed final event
  // would.
  if (const Json* reason = member(*choice, "finish_reason")) streamed_choice["finish_reason"] = *reason;
  Json event{{"choices", Json::array({std::move(streamed_choice)})}};
  // "usage" is read from the top of the document, not from the choice.
  if (const Json* usage = member(doc, "usage")) event["usage"] = *usage;
  acc.ingest(event, sink);
  return {};
}

}  // namespace zorv::providers
