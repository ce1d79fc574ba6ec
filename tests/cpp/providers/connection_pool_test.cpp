// The HTTP client as a connection pool: reuse, its bound, idle connections closed after their
// timeout, and one client per endpoint origin for the whole process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "providers/transport.hpp"
#include "scripted_server.hpp"

namespace zorv::providers {
namespace {

using namespace std::chrono_literals;
using testing::plain;
using testing::ScriptedServer;

HttpRequest request_to(const ScriptedServer& server) {
  return HttpRequest{server.base_url() + "/chat/completions", {"Content-Type: application/json"}, "{}", Timeouts{}};
}

// Sends one POST; true when it came back 200.
bool post_ok(HttpClient& client, const ScriptedServer& server) {
  const HttpOutcome outcome = client.post(request_to(server), [](std::string_view) {}, {});
  return outcome.status == 200 && !outcome.transport_error;
}

// Polls `done` for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ConnectionPool, ConsecutivePostsReuseOneConnection) {
  ScriptedServer server;
  server.push(plain(200, "{}"));
  HttpClient client;
  for (int call = 0; call < 10; ++call) ASSERT_TRUE(post_ok(client, server));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client.idle_connections(), 1u);
}

TEST(ConnectionPool, AnIdleConnectionIsClosedAfterTheIdleTimeout) {
  ScriptedServer server;
  server.push(plain(200, "{}"));
  HttpClient client(PoolLimits{.max_idle = 4, .idle_timeout = 200ms});
  ASSERT_TRUE(post_ok(client, server));
  EXPECT_EQ(server.open_connections(), 1);
  // Nobody calls: the client's own thread closes the connection.
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
  EXPECT_EQ(client.idle_connections(), 0u);
  // The next call simply opens another.
  ASSERT_TRUE(post_ok(client, server));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

TEST(ConnectionPool, AConnectionInUseIsNotClosedByTheTimeout) {
  ScriptedServer server;
  testing::ScriptedResponse slow = plain(200, "{}");
  slow.body.front().pause = 400ms;
  server.push(slow);
  HttpClient client(PoolLimits{.max_idle = 4, .idle_timeout = 100ms});
  ASSERT_TRUE(post_ok(client, server));  // outlasts the idle timeout while in use
  ASSERT_TRUE(post_ok(client, server));
  EXPECT_EQ(server.connections(), 1);
}

TEST(ConnectionPool, IdleConnectionsAreBounded) {
  constexpr int kConcurrent = 5;
  ScriptedServer server;
  // No call is answered before all of them have been sent, so all are in flight together.
  testing::ScriptedResponse together = plain(200, "{}");
  together.after_requests = kConcurrent;
  server.push(together);
  HttpClient client(PoolLimits{.max_idle = 2, .idle_timeout = 60s});
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < kConcurrent; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return post_ok(client, server); }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get());
  EXPECT_EQ(server.connections(), kConcurrent) << "calls in flight each have a connection";
  EXPECT_EQ(client.idle_connections(), 2u);
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 2; }));
}

TEST(ConnectionPool, DestroyingTheClientClosesItsConnections) {
  ScriptedServer server;
  server.push(plain(200, "{}"));
  {
    HttpClient client;
    ASSERT_TRUE(post_ok(client, server));
    EXPECT_EQ(server.open_connections(), 1);
  }
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

// Many threads take and give back sessions while the reaper closes expired ones: for
// ThreadSanitizer more than for the counts.
TEST(ConnectionPool, ManyThreadsShareOneClient) {
  ScriptedServer server;
  server.push(plain(200, "{}"));
  HttpClient client(PoolLimits{.max_idle = 3, .idle_timeout = 5ms});
  constexpr int kThreads = 6;
  constexpr int kCallsEach = 15;
  std::vector<std::future<int>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&, t] {
      int ok = 0;
      for (int call = 0; call < kCallsEach; ++call) {
        if (post_ok(client, server)) ++ok;
        if ((call + t) % 4 == 0) std::this_thread::sleep_for(10ms);  // long enough to expire
      }
      return ok;
    }));
  }
  for (auto& thread : threads) EXPECT_EQ(thread.get(), kCallsEach);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kCallsEach));
  EXPECT_LE(client.idle_connections(), 3u);
}

TEST(ConnectionPool, TheProcessKeepsOneClientPerOrigin) {
  const auto a = HttpClient::for_endpoint("http://127.0.0.1:8080/v1/chat/completions");
  EXPECT_EQ(a, HttpClient::for_endpoint("HTTP://127.0.0.1:8080/other/chat/completions"));
  EXPECT_NE(a, HttpClient::for_endpoint("http://127.0.0.1:8081/v1/chat/completions"));
  EXPECT_NE(a, HttpClient::for_endpoint("https://127.0.0.1:8080/v1/chat/completions"));
  EXPECT_EQ(HttpClient::for_endpoint("https://api.example.com/v1"),
            HttpClient::for_endpoint("https://api.example.com:443/v2"));
}

TEST(EndpointOrigin, SchemeHostAndPort) {
  EXPECT_EQ(endpoint_origin("http://127.0.0.1:8080/v1"), "http://127.0.0.1:8080");
  EXPECT_EQ(endpoint_origin("https://Router.Example.com/v1/chat/completions"), "https://router.example.com:443");
  EXPECT_EQ(endpoint_origin("http://example.com"), "http://example.com:80");
  EXPECT_EQ(endpoint_origin("http://[::1]:9000/v1"), "http://[::1]:9000");
  EXPECT_EQ(endpoint_origin("not a url"), "not a url");
}

}  // namespace
}  // namespace zorv::providers
