// Status texts, which statuses are retried, and the back-off between attempts.
#include <gtest/gtest.h>

#include <chrono>

#include "providers/transport.hpp"

namespace zorv::providers {
namespace {

using std::chrono::milliseconds;

TEST(StatusText, NumberAndStandardPhrase) {
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(203), "203 Non-Authoritative Information");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(IsRetriableStatus, TooManyRequestsAndServerErrorsOnly) {
  for (long status : {429L, 500L, 502L, 503L, 504L, 599L}) EXPECT_TRUE(is_retriable_status(status)) << status;
  for (long status : {100L, 200L, 301L, 304L, 400L, 401L, 403L, 404L, 408L, 428L, 430L, 499L, 600L, 0L}) {
    EXPECT_FALSE(is_retriable_status(status)) << status;
  }
}

TEST(BackoffDelay, DoublesFromAQuarterSecondUpToTenSeconds) {
  const std::pair<std::uint32_t, long> expected[] = {
      {1, 250}, {2, 500}, {3, 1000}, {4, 2000}, {5, 4000}, {6, 8000}, {7, 10000}, {8, 10000},
      {32, 10000}, {33, 10000}, {40, 10000}, {UINT32_MAX, 10000},
  };
  for (const auto& [attempt, ms] : expected) EXPECT_EQ(backoff_delay(attempt), milliseconds(ms)) << attempt;
}

}  // namespace
}  // namespace zorv::providers
