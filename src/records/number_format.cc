/*
 * Takes the shortest digits and exponent from std::to_chars, then lays them out again as plain
 * decimal or exponent form, depending on where the decimal point falls.
 */
#include "records/number_format.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace fenndb::records {

std::string format_double(double value) {
  // std::to_chars in scientific form without a precision gives the shortest
  // round-trip digits: "d[.ddd]e±XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // digits before the decimal point
  // 12.34 arrives as 1.234e+01: digits 1234, kk = 2, k = -2, so the point goes after two digits.
  // 42 gives kk = 2 and k = 0, hence 42.0.
  const int k = kk - n;      // exponent of the last digit

  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // 0.001234 has kk = -2, so two zeros come between the point and 1234.
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (n == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace fenndb::records
