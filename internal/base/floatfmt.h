// Shortest round-trip digits of a double and the two layouts built on them.
// Shared by the JSON writer and the "%v" text form, which choose between the
// layouts by different rules.
#pragma once

#include <string>

namespace orvel::base {

struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int point = 0;       // value = 0.digits * 10^point
};

// The shortest digits that read back as exactly `v` (finite values only).
ShortestDigits ShortestDecimal(double v);

// "d.ddde+XX" with at least `min_exp_digits` exponent digits.
std::string LayoutExponent(const ShortestDigits& d, int min_exp_digits);

// Plain decimal notation without exponent.
std::string LayoutFixed(const ShortestDigits& d);

}  // namespace orvel::base
