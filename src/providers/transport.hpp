#pragma once
// HTTP for the chat-completions endpoint: one POST with libcurl, and the retry loop around it.
//
// An `HttpClient` belongs to one adapter and is shared by all its calls, on any thread. It keeps
// one libcurl share handle (DNS cache and TLS sessions, behind the locks libcurl asks for) and a
// pool of idle transfer sessions, each with its own connection cache: a call borrows a session
// for its attempts and gives it back, so consecutive calls reuse their connection and TLS
// session, while concurrent calls never touch the same connection. No timeout is set: a call
// ends when the transfer does, or when its stop token is raised.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::providers {

// The standard reason phrase of a status code, empty for a code without one.
std::string_view reason_phrase(long status);

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long status);

// 429 and every 5xx.
bool is_retriable_status(long status);

// 250 ms × 2^(attempt − 1), saturating, capped at 10 s: 250 ms, 500 ms, 1 s, 2 s, 4 s, 8 s, 10 s…
std::chrono::milliseconds backoff_delay(std::uint32_t attempt);

// A back-off wait that ends early on a stop; true when the whole duration elapsed.
using Sleep = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

// Receives the body of an accepted (2xx) response chunk by chunk, as it arrives.
using BodySink = std::function<void(std::string_view)>;

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// What one attempt came to.
struct HttpOutcome {
  long status = 0;                             // 0 when no response arrived
  std::optional<std::string> transport_error;  // set when the transfer failed
  std::string error_body;                      // the body of a response that was not a success
  bool aborted = false;                        // the stop token ended the transfer
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one POST and waits for the whole response. A success body goes to `on_body` as it
  // arrives; any other body is collected into the outcome. Raising `stop` ends the transfer at
  // once, whether or not the server is sending anything.
  HttpOutcome post(const HttpRequest& request, const BodySink& on_body, std::stop_token stop);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Sends `request` until an attempt is accepted, at most `max_attempts` times (at least once).
// Failures to send and retriable statuses are retried after `backoff_delay(attempt)`; other
// statuses fail at once with "OpenAI returned {status}: {body}". After the last attempt the error
// is wrapped in "giving up after {n} attempt(s)". Once a response is accepted its body streams into
// `on_body`; a failure then is "error while streaming response" and is not retried. A stop ends
// the call with "model call aborted".
Result<void> send_with_retry(HttpClient& client, const HttpRequest& request, std::uint32_t max_attempts,
                             const Sleep& sleep, const BodySink& on_body, std::stop_token stop);

}  // namespace zorv::providers
