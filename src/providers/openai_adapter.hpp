#pragma once
// The model adapter for OpenAI-compatible chat-completions endpoints with event streaming.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/model.hpp"
#include "host/registries/model.hpp"
#include "providers/transport.hpp"

namespace zorv::providers {

// A hosted OpenAI-compatible inference router.
inline constexpr std::string_view kDefaultBaseUrl = "https://router.huggingface.co/v1";

// One model at one endpoint with one API key. Immutable once built and safe to share between
// concurrent calls: each call builds its own body and stream state. Calls go through the process's
// HTTP client for the endpoint (`HttpClient::for_endpoint`), so the calls of every adapter, run and
// thread reuse the same connections.
class OpenAiAdapter final : public host::ModelAdapter {
 public:
  static constexpr std::uint32_t kMaxAttempts = 4;

  OpenAiAdapter(std::string api_key, std::string model);

  // The endpoint prefix, used unchanged: "{base_url}/chat/completions" is requested.
  OpenAiAdapter with_base_url(std::string base_url) &&;
  // Sampling settings used where a request leaves them out.
  OpenAiAdapter with_default_params(core::SamplingParams params) &&;
  // The wait between attempts; `host::sleep_for` unless replaced (tests record the delays).
  OpenAiAdapter with_sleep(Sleep sleep) &&;
  // How long each attempt waits to connect, and for the next byte once its request is sent.
  OpenAiAdapter with_timeouts(Timeouts timeouts) &&;

  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  const core::SamplingParams& default_params() const { return default_params_; }
  std::uint32_t max_attempts() const { return max_attempts_; }
  const Timeouts& timeouts() const { return timeouts_; }
  std::string endpoint() const { return base_url_ + "/chat/completions"; }

  // The JSON body of one call: model, messages, tools, sampling settings, streaming with usage.
  Json build_body(const core::ModelRequest& request) const;

  // Sends the body of one call, retrying as `providers::send_with_retry` does; the accepted
  // response's body streams into `on_body`.
  Result<void> send_with_retry(const Json& body, const BodySink& on_body, std::stop_token stop,
                               const BodyCheck& check = {}) const;

  // Builds the body, sends it and decodes the streamed answer into `sink`. Once `stop` is raised
  // the call ends promptly and sends nothing more. No error text carries the API key.
  host::ModelCallResult call(core::ModelRequest request, host::ModelSink& sink, std::stop_token stop) override;

 private:
  std::string api_key_;
  std::string model_;
  std::string base_url_;
  core::SamplingParams default_params_;
  std::uint32_t max_attempts_ = kMaxAttempts;
  Timeouts timeouts_;
  Sleep sleep_;
};

}  // namespace zorv::providers
