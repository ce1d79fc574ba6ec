#pragma once
// HTTP for the chat-completions endpoint: one POST with libcurl, and the retry loop around it.
//
// An `HttpClient` is a connection pool for one endpoint, shared by every call that goes there, on
// any thread. The process keeps one per endpoint origin (`HttpClient::for_endpoint`), so every
// adapter, run and thread of the process reuses the same connections. A client keeps one libcurl
// share handle (DNS cache and TLS sessions, behind the locks libcurl asks for) and a pool of idle
// transfer sessions, each holding at most one connection: a call borrows a session for its
// attempts and gives it back, so later calls reuse its connection and TLS session, while
// concurrent calls never touch the same connection (libcurl does not support one connection cache
// used from concurrent threads). The pool is bounded (`PoolLimits::max_idle`) and closes a
// connection that no call used for `PoolLimits::idle_timeout`. Every attempt has a connect timeout
// and a stall timeout (no byte from the endpoint for that long), so a call ends even when the
// endpoint goes quiet; a raised stop token ends it at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::providers {

// The standard reason phrase of a status code, empty for a code without one.
std::string_view reason_phrase(long status);

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long status);

// 429 and every 5xx.
bool is_retriable_status(long status);

// 250 ms × 2^(attempt − 1), saturating, capped at 10 s: 250 ms, 500 ms, 1 s, 2 s, 4 s, 8 s, 10 s…
std::chrono::milliseconds backoff_delay(std::uint32_t attempt);

// The longest Retry-After a call waits for; a server that asks for more is not retried.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// The wait a Retry-After value asks for: a number of seconds, or an HTTP date (one that has passed
// asks for no wait). Nothing for a value that is neither, or for an empty one.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// "300 s", "0.5 s": a timeout as the messages that name it show it.
std::string seconds_text(std::chrono::milliseconds duration);

// A back-off wait that ends early on a stop; true when the whole duration elapsed.
using Sleep = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

// Receives the body of an accepted (2xx) response chunk by chunk, as it arrives.
using BodySink = std::function<void(std::string_view)>;

// Why a body that arrived whole cannot be used, and whether another attempt may follow (only when
// nothing of it was passed on).
struct BodyFailure {
  Error error;
  bool retriable = false;
};

// Judges an accepted body once it has ended: nothing when it is usable.
using BodyCheck = std::function<std::optional<BodyFailure>()>;

// The time the stall timeout is measured in. Empty means the steady clock, which is all the
// product uses; tests put their own clock here and move it themselves, so that whether a gap
// between two bytes counts as a stall is set by the test and not by how late a loaded machine
// runs the threads on either end of the connection.
using StallClock = std::function<std::chrono::steady_clock::time_point()>;

// How long an attempt waits for the endpoint: to connect (name resolution and TLS included), and
// for the next byte once the request is on its way. The stall clock restarts with every byte sent
// or received, so a slow but steady stream never trips it.
struct Timeouts {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds stall{300'000};
  StallClock clock{};  // read by the stall timeout only; the connect timeout is libcurl's own
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  Timeouts timeouts;
};

// What one attempt came to.
struct HttpOutcome {
  long status = 0;                             // 0 when no response arrived
  std::optional<std::string> transport_error;  // set when the transfer failed
  std::string error_body;                      // the body of a response that was not a success
  bool body_started = false;                   // some of a success body reached the body sink
  std::optional<std::string> retry_after;      // the response's Retry-After header, if any
  bool aborted = false;                        // the stop token ended the transfer
  // Why the request could not be sent as configured (no CA certificates for an HTTPS endpoint):
  // another attempt would fail the same way.
  std::optional<std::string> setup_error;
};

// How many connections a client keeps open while no call uses them, and for how long.
struct PoolLimits {
  // Idle connections kept (as many as the most runs `zorv-docs --batch` has at once); one given
  // back beyond this closes the one idle the longest. Calls in flight are not limited: each has a
  // connection of its own while it runs.
  std::size_t max_idle = 64;
  // A connection no call has used for this long is closed (by a thread of the client's that runs
  // only while some connection is idle).
  std::chrono::milliseconds idle_timeout{30'000};
};

class HttpClient {
 public:
  explicit HttpClient(PoolLimits limits = {});
  // Closes every idle connection. No call may still be running on this client.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process's client for the origin of `url` (scheme, host and port), made on first use with
  // the default limits and kept for the life of the process. In a child process made by fork the
  // parent's clients (and their connections, which belong to the parent) are left alone and new
  // ones are made.
  static std::shared_ptr<HttpClient> for_endpoint(std::string_view url);

  // Sends one POST and waits for the whole response. A success body goes to `on_body` as it
  // arrives; any other body is collected into the outcome. Raising `stop` ends the transfer at
  // once, whether or not the server is sending anything. A connect or stall timeout ends it with a
  // transport error that names the timeout. An HTTPS endpoint is verified against the CA
  // certificates `find_ca_certificates` finds for each call (so a changed SSL_CERT_FILE counts);
  // when there are none, nothing is sent and `setup_error` says what was looked for.
  HttpOutcome post(const HttpRequest& request, const BodySink& on_body, std::stop_token stop);

  // Connections open and unused at this moment.
  std::size_t idle_connections() const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// "http://127.0.0.1:8080": the scheme, host and port of `url` (the scheme's default port when it
// names none), lower case; `url` itself when it cannot be parsed. Clients are kept per origin.
std::string endpoint_origin(std::string_view url);

// Sends `request` until an attempt is accepted, at most `max_attempts` times (at least once).
// Failures to send (timeouts included), accepted responses that fail before the first byte of
// their body, and retriable statuses are retried after `backoff_delay(attempt)`, or after the
// server's Retry-After when that is longer; a Retry-After above `kMaxRetryAfter` ends the call
// instead. Other statuses fail at once with "OpenAI returned {status}: {body}". After the last
// attempt the error is wrapped in "giving up after {n} attempt(s)". Once body bytes have reached
// `on_body`, a failure is "error while streaming response" and is not retried: what was streamed
// cannot be taken back. A body that ended cleanly is then judged by `check` (when given), whose
// failure counts as the attempt's. A stop ends the call with "model call aborted".
Result<void> send_with_retry(HttpClient& client, const HttpRequest& request, std::uint32_t max_attempts,
                             const Sleep& sleep, const BodySink& on_body, std::stop_token stop,
                             const BodyCheck& check = {});

}  // namespace zorv::providers
