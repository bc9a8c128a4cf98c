// Shortest round-trip text of a double, as the JSON writers put it out.
//
// The digits are the shortest that read back to the same double; they are
// laid out in plain decimal for magnitudes from 1e-5 to below 1e16 and in
// exponent form otherwise, and a whole number keeps one fraction digit:
//   42.0   0.001234   12.34   1e30   1.234e-7   -0.0
//
// Thread safety: pure function.
#pragma once

#include <string>

namespace fenndb::records {

// REQUIRES: std::isfinite(value). The writers put out null for the others.
std::string format_double(double value);

}  // namespace fenndb::records
