// RFC 3339 timestamps, as read (leniently) and written here:
//
//   timestamp = date sep time [fraction] offset
//   date      = 4DIGIT "-" 2DIGIT "-" 2DIGIT
//   sep       = "T" / "t" / " "
//   time      = 2DIGIT ":" 2DIGIT ":" 2DIGIT
//   fraction  = "." 1*DIGIT
//   offset    = "Z" / "z" / "UTC" (any case) / ("+" / "-") 2DIGIT [":"] 2DIGIT
//
// Spaces may stand before every part after the year and at the end. Written
// form: always "T", a fraction of 0, 3, 6 or 9 digits, and "Z".
#include "records/timestamp.h"

#include <chrono>
#include <cstdio>

namespace fenndb::records {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March here, which puts the leap day last; January and February
  // therefore belong to the year before, so 2024-02-29 is counted in 2023.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to get the floor: -1
  // becomes -400 / 400 = -1, not 0. That keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The unsigned sum wraps back into range, giving March 0 and February 11. 1 March yields day 0;
  // 29 February yields (153 * 11 + 2) / 5 + 28 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, working back through era, day of era, year of era and
// March-based month.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year. The last day of
  // an era, 146096, gives (146096 - 100 + 4 - 1) / 365 = 399 rather than 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year that follows their March-based one.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds toward minus infinity, for a positive divisor as used here, so the remainder the callers
// compute is never negative: floor_div(-1, 1000) is -1, leaving 999.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

// A small cursor over the text; every scan either consumes or reports why not.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool at_end() const { return i_ == s_.size(); }
  char peek() const { return s_[i_]; }
  void skip_spaces() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // Exactly `n` digits.
  const char* digits(int n, unsigned* out) {
    // The value is stored only after all n digits are read; on failure the caller's variable is
    // unchanged.
    unsigned v = 0;
    for (int k = 0; k < n; ++k) {
      if (i_ == s_.size()) return kTooShort;
      char c = s_[i_];
      if (c < '0' || c > '9') return kInvalid;
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++i_;
    }
    *out = v;
    return nullptr;
  }
  const char* literal(char c) {
    if (i_ == s_.size()) return kTooShort;
    if (s_[i_] != c) return kInvalid;
    ++i_;
    return nullptr;
  }
  // "." and one or more digits; digits beyond nine are read and dropped.
  const char* fraction(uint32_t* nanos) {
    // The caller has already seen the point with peek.
    ++i_;  // the point
    uint32_t v = 0;
    int n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Stopping at nine digits keeps v below 10^9, which fits 32 bits.
      if (n < 9) v = v * 10 + static_cast<uint32_t>(s_[i_] - '0');
      ++n;
      ++i_;
    }
    if (n == 0) return i_ == s_.size() ? kTooShort : kInvalid;
    // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
    for (int k = n; k < 9; ++k) v *= 10;
    *nanos = v;
    return nullptr;
  }
  // Only the text is folded to upper case, so `word` must be given in upper case. On a mismatch
  // the cursor does not move.
  bool consume_ci(std::string_view word) {
    if (s_.size() - i_ < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      char c = s_[i_ + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[k]) return false;
    }
    i_ += word.size();
    return true;
  }
  void advance() { ++i_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Leaves the enclosing function with the scanner's message. The do/while makes it one statement,
// so it can follow an unbraced if.
#define TS_TRY(expr)                                     \
  do {                                                   \
    if (const char* e_ = (expr)) return std::string(e_); \
  } while (0)

const char* parse_offset(Scanner& sc, int64_t* offset_seconds) {
  if (sc.at_end()) return kTooShort;
  char c = sc.peek();
  if (c == 'Z' || c == 'z') {
    sc.advance();
    *offset_seconds = 0;
    return nullptr;
  }
  if (sc.consume_ci("UTC")) {
    *offset_seconds = 0;
    return nullptr;
  }
  if (c != '+' && c != '-') return kInvalid;
  sc.advance();
  unsigned hh = 0, mm = 0;
  if (const char* e = sc.digits(2, &hh)) return e;
  // Both "+05:30" and "+0530" are read, each as 19800 seconds.
  if (!sc.at_end() && sc.peek() == ':') sc.advance();
  if (const char* e = sc.digits(2, &mm)) return e;
  if (hh > 23 || mm > 59) return kOutOfRange;
  int64_t off = static_cast<int64_t>(hh) * 3600 + mm * 60;
  *offset_seconds = c == '-' ? -off : off;
  return nullptr;
}

}  // namespace

Timestamp Timestamp::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Timestamp t;
  // Flooring keeps nanos within its range for times before 1970 too.
  t.seconds = floor_div(ns, 1'000'000'000);
  t.nanos = static_cast<uint32_t>(ns - t.seconds * 1'000'000'000);
  return t;
}

Timestamp Timestamp::from_unix_millis(int64_t millis) {
  Timestamp t;
  t.seconds = floor_div(millis, 1000);
  // For -1 ms, seconds is -1 and nanos is 999000000.
  t.nanos = static_cast<uint32_t>((millis - t.seconds * 1000) * 1'000'000);
  return t;
}

std::string format_rfc3339(Timestamp t) {
  // Flooring puts the second of the day in 0 to 86399: -1 falls on day -1 at 86399, written
  // 1969-12-31T23:59:59Z.
  const int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const int64_t sod = t.seconds - days * kSecondsPerDay;
  const Civil c = civil_from_days(days);
  char buf[64];
  int n;
  if (c.year >= 0 && c.year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
  } else {
    // The width of five includes the sign: -1 is written -0001 and 10000 is written +10000.
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(c.year));
  }
  n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02d:%02d:%02d", c.month, c.day,
                     static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                     static_cast<int>(sod % 60));
  const uint32_t ns = t.nanos % 1'000'000'000;
  // Picks the shortest of the fraction lengths that loses nothing: 5000 ns is written .000005.
  if (ns == 0) {
    // no fraction
  } else if (ns % 1'000'000 == 0) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%03u", ns / 1'000'000);
  } else if (ns % 1'000 == 0) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%06u", ns / 1'000);
  } else {
    n += std::snprintf(buf + n, sizeof buf - n, ".%09u", ns);
  }
  std::snprintf(buf + n, sizeof buf - n, "Z");
  return buf;
}

Result<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  TS_TRY(sc.digits(4, &year));
  sc.skip_spaces();
  TS_TRY(sc.literal('-'));
  sc.skip_spaces();
  TS_TRY(sc.digits(2, &month));
  sc.skip_spaces();
  TS_TRY(sc.literal('-'));
  sc.skip_spaces();
  TS_TRY(sc.digits(2, &day));
  // Spaces are not skipped before this check, because a space may itself be the separator;
  // skipping it would leave a digit here and refuse the text.
  if (sc.at_end()) return std::string(kTooShort);
  if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') return std::string(kInvalid);
  sc.advance();
  sc.skip_spaces();
  TS_TRY(sc.digits(2, &hour));
  sc.skip_spaces();
  TS_TRY(sc.literal(':'));
  sc.skip_spaces();
  TS_TRY(sc.digits(2, &minute));
  sc.skip_spaces();
  TS_TRY(sc.literal(':'));
  sc.skip_spaces();
  TS_TRY(sc.digits(2, &second));
  uint32_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') TS_TRY(sc.fraction(&nanos));
  sc.skip_spaces();
  int64_t offset = 0;
  TS_TRY(parse_offset(sc, &offset));
  sc.skip_spaces();
  if (!sc.at_end()) return std::string(kTrailing);

  // Checked after the whole text is scanned, so a syntax error is reported ahead of a bad date.
  // The month test must precede days_in_month, which indexes by it. A leap second (60) is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::string(kOutOfRange);
  }
  Timestamp t;
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600.
  t.seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
              second - offset;
  t.nanos = nanos;
  // The limits apply after conversion, since an offset can carry a four-digit year over the edge:
  // 0000-01-01T00:00:00+01:00 is refused.
  const int64_t min_seconds = days_from_civil(0, 1, 1) * kSecondsPerDay;
  const int64_t max_seconds = days_from_civil(10000, 1, 1) * kSecondsPerDay - 1;
  if (t.seconds < min_seconds || t.seconds > max_seconds) return std::string(kOutOfRange);
  return t;
}

}  // namespace fenndb::records
