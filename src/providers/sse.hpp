#pragma once
// Decoding of a streamed chat completion: server-sent-event lines in, model deltas out.
//
// `SseDecoder` frames the response body into lines over arbitrary chunk boundaries, each line is
// handled by `ingest_sse_line`, and each event by `Accumulator::ingest`, which sends the live
// deltas to the call's sink. `Accumulator::finish` closes the tool calls and yields the output
// and usage of the call.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/model.hpp"
#include "host/registries/model.hpp"

namespace zorv::providers {

// One tool call under assembly.
struct ToolAccum {
  std::string id;          // provider call id, empty until one arrives
  std::string name;        // empty until one arrives
  std::string args;        // argument text received so far
  bool announced = false;  // whether its start was sent
};

// The state of one streamed call.
struct Accumulator {
  std::string text;
  std::string reasoning;
  std::map<std::uint64_t, ToolAccum> tool_calls;  // by the provider's call index
  std::optional<core::StopReason> stop;           // the last finish reason seen
  std::uint64_t input_tokens = 0;                 // from the last usage record
  std::uint64_t output_tokens = 0;
  std::optional<double> reported_cost;
  std::string model;             // prices the call when the provider reports no cost
  std::size_t output_bytes = 0;  // text, reasoning and tool arguments received so far
  bool any_event = false;        // whether an event was applied (and may have reached the sink)

  // Applies one event. Sends text and reasoning fragments as they come; a tool call's start once
  // its name is known (with every argument fragment received before it at once), later argument
  // fragments as they come. Members of unexpected types are skipped.
  void ingest(const Json& event, const host::ModelSink& sink);

  // Ends every tool call in ascending index order and returns the output and usage. Arguments
  // that are empty or white space become {}; arguments that are not JSON become {"_raw": text}.
  std::pair<core::ModelOutput, core::Usage> finish(const host::ModelSink& sink) &&;
};

// "stop" → EndTurn, "tool_calls" and "function_call" → ToolUse, "length" → MaxTokens, anything
// else → Other with that text.
core::StopReason map_stop(std::string_view finish_reason);

// Handles one line of the stream: a "data:" line carries an event in JSON, or the end marker
// "[DONE]", for which the result is true. Every other line, and data that is not JSON, is
// skipped.
bool ingest_sse_line(std::string_view line, Accumulator& acc, const host::ModelSink& sink);

// Splits a response body into lines as its chunks arrive and feeds them to `ingest_sse_line`.
// Lines are decoded as UTF-8 (lossily) only once complete, so a character split between chunks
// survives. After a stop is requested it handles no further line.
//
// What an endpoint sends is bounded: a line longer than `kMaxLineBytes`, or a model output (text,
// reasoning and tool arguments together) longer than `kMaxOutputBytes`, fails the decoding; the
// decoder then takes no further chunk, and the caller ends the transfer.
class SseDecoder {
 public:
  SseDecoder(Accumulator& acc, const host::ModelSink& sink, std::stop_token stop = {});

  static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
  static constexpr std::size_t kMaxOutputBytes = std::size_t{64} << 20;

  // Takes one chunk and handles every complete line in it. The end marker ends the lines taken
  // from this chunk; what follows it waits for the next chunk or the end of the body.
  void feed(std::string_view chunk);

  // The body has ended: the whole lines still waiting (those after an end marker) are handled in
  // order, then what follows the last line feed as one last line.
  void finish();

  // Forgets everything received, for another attempt at the same call.
  void reset();

  // Why decoding failed (a limit was passed), wrapped in "error while streaming response".
  const std::optional<Error>& failure() const { return failure_; }

  // Whether any line started with "data:". A body without one is not an event stream.
  bool saw_data() const { return saw_data_; }

  // Whether the end marker "[DONE]" arrived.
  bool saw_done() const { return saw_done_; }

  // The body received so far, kept only until the first "data:" line, so that a body that turns
  // out not to be an event stream can still be read. Holds at most `kRawBodyLimit` bytes.
  std::string_view raw_body() const { return raw_; }
  bool raw_body_truncated() const { return raw_truncated_; }

  static constexpr std::size_t kRawBodyLimit = std::size_t{16} << 20;

 private:
  Accumulator& acc_;
  const host::ModelSink& sink_;
  std::stop_token stop_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // how much of the buffer is known to hold no line feed
  std::string raw_;
  bool saw_data_ = false;
  bool saw_done_ = false;
  bool raw_truncated_ = false;
  std::optional<Error> failure_;

  // Handles the complete lines in the buffer, stopping after an end marker when asked to, and
  // drops them from it. True when every line feed was used up.
  bool take_lines(bool stop_at_end_marker);
  // Handles one complete line; true for the end marker.
  bool handle_line(std::string_view bytes);
  void fail_with(std::string reason);
};

// A stream that closed before its end marker and without any finish reason was cut off, however
// cleanly its connection ended: it fails as "error while streaming response". A stream with a
// finish reason but no end marker did finish.
std::optional<Error> broken_stream_error(const SseDecoder& decoder, const Accumulator& acc);

// Reads a body that carried no "data:" line. A chat-completion object (choices[0].message with
// "content" and/or "tool_calls"; "usage" when present) is applied as the whole answer, sending
// the deltas its stream would have sent. Anything else fails with "endpoint did not return an
// event stream", caused by the body's first 200 bytes.
Result<void> ingest_completion_body(const SseDecoder& decoder, Accumulator& acc, const host::ModelSink& sink);

}  // namespace zorv::providers
