/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds and listens, then starts an
 * acceptor thread that polls the listener and gives each accepted socket its own worker thread.
 * Each worker parses requests off a kept-alive connection, records them, wakes waiters on the
 * condition variable, and plays the next scripted response piece by piece. One mutex guards the
 * script, the played count, the recorded requests and the worker list. The atomic stopping_ flag
 * is checked at every poll and pause, so the destructor can stop the acceptor and every worker
 * before joining them.
 */
#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace zorv::providers::testing {

namespace {

using namespace std::chrono_literals;

// Poll timeout for sockets and pauses; it bounds how long a thread takes to notice stopping_ or a
// closed peer.
constexpr int kPollMs = 10;

std::string lower(std::string text) {
  // Each char passes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  // An all-blank value becomes empty; " \tgzip " trims to "gzip".
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Sends everything; false once the peer is gone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    // Stream sockets may accept only part of the bytes, so the loop resends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::string chunk(std::string_view bytes) {
  char size[32];
  // The chunk size is written in hex, so a 26-byte piece becomes "1a\r\n", the bytes, then "\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

}  // namespace

ScriptedResponse event_stream(const std::vector<std::string>& events) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "text/event-stream"}};
  // Framing keeps its chunked default, so each event goes out as one chunk.
  for (const std::string& event : events) response.body.push_back(Piece{"data: " + event + "\n\n"});
  return response;
}

ScriptedResponse plain(int status, std::string body, std::string content_type) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", std::move(content_type)}};
  response.body = {Piece{std::move(body)}};
  // Length framing sends Content-Length, which lets the connection stay open after the body.
  response.framing = ScriptedResponse::Framing::Length;
  return response;
}

ScriptedResponse silent() {
  ScriptedResponse response;
  response.silent = true;
  return response;
}

ScriptedServer::ScriptedServer(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback(port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The acceptor starts last, once listener_ and port_ are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  // The notify wakes workers blocked in pause or in an after_requests hold, so they see stopping_
  // at once.
  stopping_ = true;
  changed_.notify_all();
  // The acceptor is joined first so no worker can be added to workers_ after the swap below.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Workers are moved out under the lock and joined outside it, because they take mutex_
    // themselves and joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  ::close(listener_);
}

std::string ScriptedServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void ScriptedServer::push(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(response));
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

ScriptedResponse ScriptedServer::next_response() {
  std::lock_guard lock(mutex_);
  // With nothing pushed, every request gets a 500 with length framing.
  if (script_.empty()) return plain(500, "no scripted response");
  // played_ keeps counting past the end and the index clamps to the last entry: with three
  // responses, the fourth and later requests all get the third. A copy is returned so the worker
  // uses it without the lock.
  const std::size_t at = std::min(played_, script_.size() - 1);
  ++played_;
  return script_[at];
}

bool ScriptedServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // Waiting on changed_ instead of sleeping lets the destructor cut the wait short; wait_for
  // returns true when stopping_ became true, so the negation yields true only when the whole
  // duration passed.
  return !changed_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

void ScriptedServer::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // Timeouts and poll errors just loop, which rechecks stopping_ every kPollMs.
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connection numbers start at 1 in accept order.
    const int connection = ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd, connection] {
      serve(fd, connection);
      ::close(fd);
      // closed_ grows only after close, so open_connections() drops once the socket is really
      // closed.
      ++closed_;
    });
  }
}

void ScriptedServer::serve(int fd, int connection) {
  std::string buffer;
  // Reads more bytes into the buffer; false when the peer closed or the server stops.
  auto read_more = [&]() -> bool {
    while (!stopping_) {
      pollfd waiting{fd, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, kPollMs);
      // One recv of any size counts as progress; callers loop until the buffer holds what they
      // need.
      if (ready < 0) return false;
      if (ready == 0) continue;
      char bytes[4096];
      const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
      if (got <= 0) return false;
      buffer.append(bytes, static_cast<std::size_t>(got));
      return true;
    }
    return false;
  };
  // True once the peer has closed its end (checked without blocking).
  auto peer_gone = [&]() {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0) return false;
    char byte;
    // MSG_PEEK leaves pending bytes in the socket; a readable socket whose peek returns 0 or fails
    // means the peer closed.
    return ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
  };

  for (;;) {
    std::size_t head_end;
    // A head ends at the first blank line; bytes after it stay in buffer as the body or the next
    // pipelined request.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return;
    }
    RecordedRequest request;
    request.connection = connection;
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto space = request_line.find(' ');
    request.method = request_line.substr(0, space);
    // The target lies between the first and last spaces: "POST /v1/chat HTTP/1.1" yields method
    // POST and target "/v1/chat".
    request.target = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
    // Each pass reads the line after the previous CRLF; the last line runs to the end of head,
    // where find returns npos and ends the loop. Lines without a colon are skipped, and a repeated
    // header keeps its last value.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    std::size_t length = 0;
    // Only Content-Length sizes a body; without it the body is empty.
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
    while (buffer.size() < length) {
      if (!read_more()) return;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    const bool client_closes = lower(request.headers["connection"]) == "close";
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before a response is chosen, so wait_for_requests and
      // after_requests holds count it.
      requests_.push_back(std::move(request));
    }
    changed_.notify_all();

    const ScriptedResponse response = next_response();
    // A barrier: with after_requests 2, the first of two concurrent calls waits here until the
    // second is recorded, and that record's notify_all releases it. Otherwise the wait ends at
    // kHoldLimit or when the server stops.
    if (response.after_requests > 0) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, ScriptedResponse::kHoldLimit,
                        [&] { return stopping_.load() || requests_.size() >= response.after_requests; });
    }
    if (response.silent) {
      while (!stopping_ && !peer_gone()) pause(std::chrono::milliseconds(kPollMs));
      return;
    }
    using Framing = ScriptedResponse::Framing;
    using End = ScriptedResponse::End;
    // The reason phrase is always "Scripted"; clients read the status number.
    std::string head_out = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\n";
    for (const auto& [name, value] : response.headers) head_out += name + ": " + value + "\r\n";
    switch (response.framing) {
      case Framing::Chunked: head_out += "Transfer-Encoding: chunked\r\n"; break;
      case Framing::Length: {
        std::size_t total = 0;
        for (const Piece& piece : response.body) total += piece.bytes.size();
        // The length counts only the body pieces, not a forever piece.
        head_out += "Content-Length: " + std::to_string(total) + "\r\n";
        break;
      }
      // With close framing the body ends when the socket closes; the return after the body makes
      // that happen.
      case Framing::Close: head_out += "Connection: close\r\n"; break;
    }
    head_out += "\r\n";
    // The head is sent before any piece pause, so the client gets the status before a delayed
    // body.
    if (!send_all(fd, head_out)) return;

    auto send_piece = [&](const Piece& piece) {
      // A false pause means the server is stopping, so the response is abandoned. The gate runs on
      // this worker thread and may block it.
      if (piece.pause.count() > 0 && !pause(piece.pause)) return false;
      if (piece.gate) piece.gate();
      // An empty piece is only a pause or gate; sent as a chunk, it would be the terminator.
      if (piece.bytes.empty()) return true;
      return send_all(fd, response.framing == Framing::Chunked ? chunk(piece.bytes) : piece.bytes);
    };
    for (const Piece& piece : response.body) {
      if (!send_piece(piece)) return;
    }
    // A forever piece never ends the framing; the worker leaves once the peer closes or the server
    // stops.
    if (response.forever) {
      while (!stopping_ && !peer_gone()) {
        if (!send_piece(*response.forever)) return;
      }
      return;
    }
    switch (response.end) {
      // Shutting down before the terminating chunk or full length leaves the client with a
      // truncated body; the worker lambda then closes the fd.
      case End::Cut: ::shutdown(fd, SHUT_RDWR); return;
      case End::Hang:
        while (!stopping_ && !peer_gone()) pause(std::chrono::milliseconds(kPollMs));
        return;
      case End::Complete: break;
    }
    // The zero-size chunk ends a chunked body.
    if (response.framing == Framing::Chunked && !send_all(fd, "0\r\n\r\n")) return;
    // Otherwise the loop reads the next request on the same connection.
    if (response.framing == Framing::Close || client_closes) return;
  }
}

// The kernel picks a free port for a throwaway socket that is then closed, so another process may
// take the port before a test uses it.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace zorv::providers::testing
