/*
 * Checks both directions between a Timestamp, seconds since the Unix epoch plus nanoseconds, and
 * RFC 3339 text. Writing has one form, in UTC, and each written text must read back to the same
 * value. Reading takes looser forms and other offsets, so those results are compared after being
 * written again, and refusals by their message.
 */
#include "records/timestamp.h"

#include <gtest/gtest.h>

#include <string>

namespace fenndb::records {
namespace {

TEST(Timestamp, WritesUtcWithZeroThreeSixOrNineFractionDigits) {
  const int64_t t = 1784021405;  // 2026-07-14T09:30:05Z
  // The fraction takes the shortest of the lengths 0, 3, 6 and 9 that loses nothing: 5'000 becomes
  // .000005, but 123'456'700 isn't a whole number of microseconds and needs all nine digits.
  const std::pair<Timestamp, std::string> cases[] = {
      {{t, 0}, "2026-07-14T09:30:05Z"},
      {{t, 123'000'000}, "2026-07-14T09:30:05.123Z"},
      {{t, 500'000'000}, "2026-07-14T09:30:05.500Z"},
      {{t, 5'000}, "2026-07-14T09:30:05.000005Z"},
      {{t, 123'456'700}, "2026-07-14T09:30:05.123456700Z"},
      {{t, 1}, "2026-07-14T09:30:05.000000001Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{253402300799, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
  };
  for (const auto& [ts, text] : cases) {
    EXPECT_EQ(format_rfc3339(ts), text);
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, ts) << text;
  }
  // Nanoseconds count forward from the second below, so -1 ms is second -1 plus 0.999 s.
  EXPECT_EQ(Timestamp::from_unix_millis(-1), (Timestamp{-1, 999'000'000}));
}

TEST(Timestamp, ReadsAnyOffsetLenientlyAndConvertsToUtc) {
  // The offset is subtracted, which can change the date: 00:30 at +0100 is 23:30 on the day
  // before. An empty second column marks a text that must be refused.
  const std::pair<std::string_view, std::string> cases[] = {
      {"2026-07-14T11:30:05+02:00", "2026-07-14T09:30:05Z"},
      {"2024-01-01T12:00:00.5+02:00", "2024-01-01T10:00:00.500Z"},
      {"2024-01-01T00:30:00-01:30", "2024-01-01T02:00:00Z"},
      {"2024-01-01T00:30:00+0100", "2023-12-31T23:30:00Z"},
      {"2024-01-01t10:00:00z", "2024-01-01T10:00:00Z"},
      {"2024-01-01 10:00:00 UtC", "2024-01-01T10:00:00Z"},
      {"2024 - 01 - 01 T10 : 00 : 00Z", ""},  // "T" must follow the day
      {"2024 - 01 - 01  10 : 00 : 00 Z ", "2024-01-01T10:00:00Z"},
      {"2024-01-01T10:00:00.1234567891234Z", "2024-01-01T10:00:00.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& [text, utc] : cases) {
    auto t = parse_rfc3339(text);
    if (utc.empty()) {
      EXPECT_FALSE(t) << text;
    } else {
      ASSERT_TRUE(t) << text << ": " << t.error();
      EXPECT_EQ(format_rfc3339(*t), utc) << text;
    }
  }
}

TEST(Timestamp, RefusesWhatIsNoDateAndTime) {
  // The range check also covers the time after conversion: at offset -00:01, the last second of
  // 9999 falls in the year 10000 in UTC.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "premature end of input"},
      {"2024-01-01", "premature end of input"},
      {"2024-01-01T10:00", "premature end of input"},
      {"2024-01-01T10:00:00", "premature end of input"},
      {"2024-01-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-01-01X10:00:00Z", "input contains invalid characters"},
      {"24-01-01T10:00:00Z", "input contains invalid characters"},
      {"2024-01-01T10:00:00Zjunk", "trailing input"},
      {"2024-01-01T10:00:00+02", "premature end of input"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T23:59:60Z", "input is out of range"},
      {"2024-01-01T00:00:00+24:00", "input is out of range"},
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
  };
  for (const auto& [text, why] : cases) {
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error(), why) << text;
  }
}

}  // namespace
}  // namespace fenndb::records
