#include "providers/openai_adapter.hpp"

#include <cmath>
#include <utility>
#include <variant>

#include "base/text.hpp"
#include "host/tasks/runtime.hpp"
#include "providers/sse.hpp"

namespace zorv::providers {

namespace {

std::string collect_text(const std::vector<core::ContentPart>& parts) {
  std::string text;
  for (const core::ContentPart& part : parts) {
    if (const auto* piece = std::get_if<core::content::Text>(&part)) text += piece->text;
  }
  return text;
}

Json assistant_message(const core::ContextBlock& block) {
  const std::string text = collect_text(block.content);
  Json message{{"role", "assistant"}, {"content", text.empty() ? Json(nullptr) : Json(text)}};
  Json calls = Json::array();
  for (const core::ContentPart& part : block.content) {
    const auto* use = std::get_if<core::content::ToolUse>(&part);
    if (!use) continue;
    calls.push_back(Json{{"id", use->id},
                         {"type", "function"},
                         {"function", Json{{"name", use->name}, {"arguments", compact(use->args)}}}});
  }
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  return message;
}

void append_messages(const core::ContextBlock& block, Json& messages) {
  switch (block.role) {
    case core::Role::System:
      messages.push_back(Json{{"role", "system"}, {"content", collect_text(block.content)}});
      break;
    case core::Role::User: messages.push_back(Json{{"role", "user"}, {"content", collect_text(block.content)}}); break;
    case core::Role::Assistant: messages.push_back(assistant_message(block)); break;
    case core::Role::Tool:
      for (const core::ContentPart& part : block.content) {
        if (const auto* result = std::get_if<core::content::ToolResult>(&part)) {
          messages.push_back(
              Json{{"role", "tool"}, {"tool_call_id", result->id}, {"content", stringify(result->result)}});
        }
      }
      break;
  }
}

// A key with a line break (or another control character) would let it rewrite the request's
// headers; such a key is refused rather than sent.
bool fits_in_header(std::string_view key) {
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// The same chain with the key blotted out of every message: error bodies and transport errors
// may quote what was sent.
Error without_secret(const Error& error, std::string_view key) {
  const auto& chain = error.chain();
  Error clean(redact(chain.back(), key));
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) clean = std::move(clean).context(redact(*it, key));
  return clean;
}

}  // namespace

OpenAiAdapter::OpenAiAdapter(std::string api_key, std::string model)
    : api_key_(std::move(api_key)), model_(std::move(model)), base_url_(kDefaultBaseUrl), sleep_(host::sleep_for) {}

OpenAiAdapter OpenAiAdapter::with_base_url(std::string base_url) && {
  base_url_ = std::move(base_url);
  return std::move(*this);
}

OpenAiAdapter OpenAiAdapter::with_default_params(core::SamplingParams params) && {
  default_params_ = params;
  return std::move(*this);
}

OpenAiAdapter OpenAiAdapter::with_sleep(Sleep sleep) && {
  sleep_ = std::move(sleep);
  return std::move(*this);
}

OpenAiAdapter OpenAiAdapter::with_timeouts(Timeouts timeouts) && {
  timeouts_ = timeouts;
  return std::move(*this);
}

Json OpenAiAdapter::build_body(const core::ModelRequest& request) const {
  Json messages = Json::array();
  for (const core::ContextBlock& block : request.blocks) append_messages(block, messages);

  Json body{{"model", model_},
            {"messages", std::move(messages)},
            {"stream", true},
            {"stream_options", Json{{"include_usage", true}}}};

  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const core::ToolSchema& tool : request.tools) {
      tools.push_back(Json{
          {"type", "function"},
          {"function", Json{{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }

  const auto temperature = request.params.temperature ? request.params.temperature : default_params_.temperature;
  if (temperature) body["temperature"] = std::isfinite(*temperature) ? Json(widen(*temperature)) : Json(nullptr);
  const auto max_tokens = request.params.max_tokens ? request.params.max_tokens : default_params_.max_tokens;
  if (max_tokens) body["max_tokens"] = *max_tokens;
  return body;
}

Result<void> OpenAiAdapter::send_with_retry(const Json& body, const BodySink& on_body, std::stop_token stop,
                                            const BodyCheck& check) const {
  HttpRequest request{
      endpoint(), {"Authorization: Bearer " + api_key_, "Content-Type: application/json"}, compact(body), timeouts_};
  const std::shared_ptr<HttpClient> client = HttpClient::for_endpoint(request.url);
  auto sent = providers::send_with_retry(*client, request, max_attempts_, sleep_, on_body, std::move(stop), check);
  if (!sent) return std::unexpected(without_secret(sent.error(), api_key_));
  return sent;
}

namespace {

// Whether a whole body makes an answer. A body that broke off before any event was applied sent
// nothing on, so it may be asked for again; the decoder and the accumulator then start afresh.
std::optional<BodyFailure> judge_body(SseDecoder& decoder, Accumulator& acc, const std::string& model) {
  decoder.finish();
  if (decoder.failure()) return BodyFailure{*decoder.failure(), false};
  auto broken = broken_stream_error(decoder, acc);
  if (!broken) return std::nullopt;
  const bool nothing_passed_on = !acc.any_event;
  if (nothing_passed_on) {
    decoder.reset();
    acc = Accumulator{};
    acc.model = model;
  }
  return BodyFailure{std::move(*broken), nothing_passed_on};
}

}  // namespace

host::ModelCallResult OpenAiAdapter::call(core::ModelRequest request, host::ModelSink& sink, std::stop_token stop) {
  if (!fits_in_header(api_key_)) return fail("the API key contains a control character and cannot be sent");

  const Json body = build_body(request);
  Accumulator acc;
  acc.model = model_;
  // The decoder halts the transfer when a limit is passed, as a stop from the caller would.
  std::stop_source halt;
  const std::stop_callback forward(stop, [&halt] { halt.request_stop(); });
  SseDecoder decoder(acc, sink, stop);
  const BodySink feed = [&decoder, &halt](std::string_view chunk) {
    decoder.feed(chunk);
    if (decoder.failure()) halt.request_stop();
  };
  const BodyCheck check = [&] { return judge_body(decoder, acc, model_); };
  auto sent = send_with_retry(body, feed, halt.get_token(), check);
  if (decoder.failure()) return std::unexpected(*decoder.failure());
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (stop.stop_requested()) return fail("model call aborted");

  if (!decoder.saw_data()) {
    // A success without a single event: a plain completion is still an answer; anything else
    // (an HTML page, an empty body) is not, and must not pass for an empty one.
    auto read = ingest_completion_body(decoder, acc, sink);
    if (!read) return std::unexpected(without_secret(read.error(), api_key_));
  }
  if (stop.stop_requested()) return fail("model call aborted");
  return std::move(acc).finish(sink);
}

}  // namespace zorv::providers
