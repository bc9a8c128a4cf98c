/*
 * Decides whether and when a failed pass is tried again, and words the outcome: the delay from
 * schedule_transient_retry, or its nullopt, is what retry_notice takes.
 */
#include "sync/retry.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "platform/log.h"
#include "sync/push/push_driver.h"

namespace fenndb::sync {

using Duration = std::chrono::steady_clock::duration;

std::optional<Duration> schedule_transient_retry(std::string_view relationship_name,
                                                 const client::ClientError& error, RetryState& state,
                                                 std::chrono::steady_clock::time_point now) {
  if (!is_transient_error(error)) return std::nullopt;
  const Duration cap = kRetryMaxBackoff;
  // From a fresh state, repeated failures wait 60, 120, 240, 480 and then 900 s, since 960 is
  // capped.
  const Duration delay = std::min(state.backoff, cap);
  state.deadline = now + delay;
  state.armed = true;
  // delay <= 900 s, so doubling cannot overflow.
  state.backoff = std::min(delay * 2, cap);
  log::get(kRunnerLogTarget)
      ->warn("sync for '{}' will retry in {} after transient remote issue: {}", relationship_name,
             format_retry_delay(delay), error.display());
  return delay;
}

std::string format_retry_delay(Duration delay) {
  // Fractions are cut off, so 59.9 s reads "59s", and a negative delay reads "0s".
  const int64_t s = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(delay).count());
  if (s < 60) return fmt::format("{}s", s);
  if (s % 60 == 0) return fmt::format("{}m", s / 60);
  return fmt::format("{}m {:02}s", s / 60, s % 60);
}

std::string retry_notice(const client::ClientError& error, std::optional<Duration> delay) {
  // Without a delay no retry is announced, and the error text stands alone.
  if (!delay) return error.display();
  return fmt::format("Temporary remote issue; retrying sync in {}: {}", format_retry_delay(*delay),
                     error.display());
}

}  // namespace fenndb::sync
