/*
 * Checks how a failed sync turns into a wait: which errors count as transient, how RetryState
 * carries the growing delay from one failure to the next, and how that delay is worded in the log
 * and in notices. The scheduling tests pass in their own time points, so deadlines compare exactly
 * and nothing sleeps.
 */
#include "sync/retry.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "sync/push/push_driver.h"

namespace fenndb::sync {
namespace {

using client::ClientError;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(RetryDelayText, WholeSecondsMinutesAndPaddedRest) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "0s"},       {59, "59s"},       {60, "1m"},       {61, "1m 01s"}, {65, "1m 05s"},
               {90, "1m 30s"},  {125, "2m 05s"},   {900, "15m"},     {3599, "59m 59s"}, {3600, "60m"}};
  // 125 s is 2 minutes and 5 over, padded to "2m 05s". A rest of zero is left out, and minutes are
  // the largest unit, so 3600 s stays "60m".
  for (const auto& c : cases) EXPECT_EQ(format_retry_delay(seconds(c.seconds)), c.text) << c.seconds;
  // The fraction of a second is dropped, not rounded.
  EXPECT_EQ(format_retry_delay(std::chrono::milliseconds(59'900)), "59s");
}

TEST(TransientError, WhichFailuresMayPass) {
  struct Case {
    ClientError error;
    bool transient;
  } cases[] = {
      {ClientError::upstream_unreachable("connection refused"), true},
      {ClientError::upstream_server(502, "x"), true},
      {ClientError::upstream_server(503, "x"), true},
      {ClientError::upstream_server(504, "x"), true},
      {ClientError::upstream_server(500, "x"), false},
      {ClientError::server("HTTP 503 from engine"), true},
      {ClientError::server("Connection Reset by peer"), true},
      {ClientError::server("request Timed Out"), true},
      {ClientError::server("disk full"), false},
      {ClientError::bad_gateway("bad gateway"), false},
      {ClientError::not_found("gone"), false},
      {ClientError::upstream_rejected(401, "unauthorized"), false},
  };
  // For upstream_server the status decides: 502 to 504 pass, 500 does not. For server errors the
  // text decides, whatever its case. A bad_gateway error is permanent even though its name
  // resembles status 502.
  for (const auto& c : cases) EXPECT_EQ(is_transient_error(c.error), c.transient) << c.error.display();
}

TEST(ScheduleTransientRetry, DoublesToTheCapAndResetsAfterSuccess) {
  RetryState state;
  const Clock::time_point t0{};
  const auto err = ClientError::upstream_unreachable("connection refused");
  // Each wait is twice the one before; after 480 the double would be 960, which the cap cuts to
  // 900.
  const int64_t expected[] = {60, 120, 240, 480, 900, 900};
  Clock::time_point now = t0;
  for (int64_t e : expected) {
    auto delay = schedule_transient_retry("Docs", err, state, now);
    ASSERT_TRUE(delay.has_value());
    EXPECT_EQ(*delay, seconds(e));
    EXPECT_TRUE(state.armed);
    EXPECT_EQ(state.deadline, now + seconds(e));
    EXPECT_LE(state.backoff, seconds(900));
    // Moving the clock by 7 s shows that each deadline counts from its own failure, not from the
    // first one or from the earlier deadline.
    now += seconds(7);
  }
  // Disarms the retry and also forgets the growth, so the same error next waits 60 s instead of
  // 900.
  state.reset();
  EXPECT_FALSE(state.armed);
  auto delay = schedule_transient_retry("Docs", err, state, now);
  EXPECT_EQ(*delay, seconds(60));
}

TEST(ScheduleTransientRetry, ALaterFailureMovesThePendingDeadline) {
  RetryState state;
  const Clock::time_point t0{};
  const auto err = ClientError::upstream_server(503, "unavailable");
  schedule_transient_retry("Docs", err, state, t0);
  // Arrives while the deadline at t0 + 60 s is still pending, and replaces it rather than being
  // ignored.
  schedule_transient_retry("Docs", err, state, t0 + seconds(30));
  EXPECT_EQ(state.deadline, t0 + seconds(150));  // 120 s after the second failure
}

TEST(ScheduleTransientRetry, APermanentErrorChangesNothingAndLogsNothing) {
  log::TEST_Capture logs;
  RetryState state;
  const Clock::time_point t0{};
  // Arms the state first, so that an untouched state can be told from a freshly reset one.
  schedule_transient_retry("Docs", ClientError::upstream_unreachable("x"), state, t0);
  const RetryState before = state;
  // The transient failure above logged its own "will retry" line, which would otherwise be found
  // by the last check.
  logs.clear();
  auto delay = schedule_transient_retry("Docs", ClientError::not_found("nope"), state, t0 + seconds(5));
  EXPECT_FALSE(delay.has_value());
  EXPECT_TRUE(state.armed);
  EXPECT_EQ(state.deadline, before.deadline);
  EXPECT_EQ(state.backoff, before.backoff);
  EXPECT_TRUE(logs.matching("will retry").empty());
}

TEST(ScheduleTransientRetry, ABackoffAboveTheCapIsCut) {
  RetryState state;
  state.backoff = seconds(5000);
  auto delay = schedule_transient_retry("Docs", ClientError::upstream_unreachable("x"), state, Clock::time_point{});
  EXPECT_EQ(*delay, seconds(900));
  // The stored value is cut as well as the returned one, so the excess does not carry over to the
  // next failure.
  EXPECT_EQ(state.backoff, seconds(900));
}

TEST(ScheduleTransientRetry, WarnsWithNameDelayAndErrorText) {
  log::TEST_Capture logs;
  RetryState state;
  // backoff holds the wait for the coming failure and is doubled only afterwards, so the line says
  // 2m and not 4m.
  state.backoff = seconds(120);
  schedule_transient_retry("Docs", ClientError::upstream_unreachable("refused"), state, Clock::time_point{});
  auto lines = logs.matching("sync for 'Docs' will retry in 2m after transient remote issue: upstream unreachable: refused",
                             kRunnerLogTarget);
  EXPECT_EQ(lines.size(), 1u);
}

TEST(RetryNotice, WithAndWithoutDelay) {
  const auto err = ClientError::upstream_server(503, "down");
  EXPECT_EQ(retry_notice(err, seconds(90)),
            "Temporary remote issue; retrying sync in 1m 30s: " + err.display());
  // Without a delay no retry is promised, and the notice is the error text alone.
  EXPECT_EQ(retry_notice(ClientError::not_found("x"), std::nullopt), ClientError::not_found("x").display());
}

}  // namespace
}  // namespace fenndb::sync
