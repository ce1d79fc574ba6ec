#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the adapter's tests.
//
// It accepts connections on an ephemeral port (or a given one), keeps them alive between
// requests, records every request, and answers each with the next scripted response: a status,
// headers, and a body sent piece by piece with pauses (or held at a gate the test sets), framed
// by chunked encoding, a length, or the end of the connection. A response may hang after its
// body, repeat one piece until the client goes away, or cut the connection in the middle of the
// body. Responses are played in order; the last one repeats for every later request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorv::providers::testing {

struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause{0};  // waited before the piece is sent
  // Run on the server's thread after the pause, just before the piece is sent: a test holds the
  // piece back in it until the client is ready for it, or moves a clock of its own.
  std::function<void()> gate{};
};

struct ScriptedResponse {
  enum class Framing { Chunked, Length, Close };
  enum class End {
    Complete,  // the body ends properly; the connection stays open for the next request
    Hang,      // nothing more is sent and the body never ends
    Cut,       // the connection is closed where the body stops, before its proper end
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Piece> body;
  std::optional<Piece> forever;  // sent again and again after `body` until the client leaves
  Framing framing = Framing::Chunked;
  End end = End::Complete;
  bool silent = false;  // accept the request and never answer
  // Held back until this many requests have arrived in all (at most kHoldLimit): a barrier for
  // tests that need calls in flight at the same time, whatever the scheduler does.
  std::size_t after_requests = 0;
  static constexpr std::chrono::seconds kHoldLimit{30};
};

// An event stream: each event becomes one "data: {event}\n\n" piece.
ScriptedResponse event_stream(const std::vector<std::string>& events);

// A plain response with a fixed body and its length.
ScriptedResponse plain(int status, std::string body, std::string content_type = "application/json");

// Takes the request and never answers.
ScriptedResponse silent();

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // the accepted connection it came on, counted from 1
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::uint16_t port = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/v1"
  std::string base_url() const;

  void push(ScriptedResponse response);

  int connections() const { return connections_.load(); }
  // Accepted connections that neither end has closed yet.
  int open_connections() const { return connections_.load() - closed_.load(); }
  std::vector<RecordedRequest> requests() const;
  // Waits until `count` requests have arrived; false if the wait ran out first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void accept_loop();
  void serve(int fd, int connection);
  ScriptedResponse next_response();
  // Sleeps unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds duration);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::atomic<int> closed_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ScriptedResponse> script_;
  std::size_t played_ = 0;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 on which nothing listens (it was free a moment ago).
std::uint16_t unused_port();

}  // namespace zorv::providers::testing
