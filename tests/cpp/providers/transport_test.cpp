// Status texts, which statuses are retried, the back-off between attempts, and the waits a
// Retry-After header asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "providers/transport.hpp"

namespace zorv::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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
      {1, 250},   {2, 500},   {3, 1000},   {4, 2000},   {5, 4000},   {6, 8000},
      {7, 10000}, {8, 10000}, {32, 10000}, {33, 10000}, {40, 10000}, {UINT32_MAX, 10000},
  };
  for (const auto& [attempt, ms] : expected) EXPECT_EQ(backoff_delay(attempt), milliseconds(ms)) << attempt;
}

TEST(ParseRetryAfter, SecondsOrAnHttpDate) {
  // Wed, 21 Oct 2015 07:28:00 GMT, the example date of the HTTP standard.
  const auto now = std::chrono::system_clock::from_time_t(1445412480);
  struct Case {
    const char* value;
    std::optional<seconds> wait;
  };
  const Case cases[] = {
      {"2", seconds(2)},
      {" 120 ", seconds(120)},
      {"0", seconds(0)},
      {"99999999999999999999999", seconds::max()},  // too many digits still asks for far too long
      {"Wed, 21 Oct 2015 07:28:30 GMT", seconds(30)},
      {"Wednesday, 21-Oct-15 07:29:00 GMT", seconds(60)},  // the obsolete RFC 850 form
      {"Wed Oct 21 07:28:05 2015", seconds(5)},            // and the asctime form
      {"Wed, 21 Oct 2015 07:00:00 GMT", seconds(0)},       // a date that has passed
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_retry_after(c.value, now), c.wait) << c.value;
}

TEST(SecondsText, WholeAndFractionalSeconds) {
  EXPECT_EQ(seconds_text(milliseconds(300'000)), "300 s");
  EXPECT_EQ(seconds_text(milliseconds(500)), "0.5 s");
  EXPECT_EQ(seconds_text(milliseconds(1250)), "1.25 s");
  EXPECT_EQ(seconds_text(milliseconds(86'400'000)), "86400 s");
}

}  // namespace
}  // namespace zorv::providers
