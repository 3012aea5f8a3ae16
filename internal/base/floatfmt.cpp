/*
 * Turns a finite double into its shortest round-trip digits and a decimal-point position, read
 * from std::to_chars scientific output. Two layouts build on that result: d.ddde±XX, and plain
 * fixed notation. Both layouts read digits[0] or the digit count, so they expect the non-empty
 * digits ShortestDecimal gives.
 */
#include "internal/base/floatfmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace orvel::base {

ShortestDigits ShortestDecimal(double v) {
  ShortestDigits d;
  // signbit keeps the sign of -0.0: zero returns digits "0", point 1, with negative set.
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits.assign(1, '0');
    d.point = 1;
    return d;
  }
  char buf[64];
  // Scientific format without a precision gives the shortest round-trip digits, e.g. 1234.5
  // becomes "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  // Form: D[.DDD]e[+-]XX
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  bool eneg = es[0] == '-';
  std::from_chars(es.data() + 1, es.data() + es.size(), exp);
  if (eneg) exp = -exp;
  // Scientific output has one digit before its point, so the point is the exponent plus one:
  // "1.2345e+03" gives digits "12345" and point 4, that is 0.12345 × 10^4.
  d.point = exp + 1;
  return d;
}

std::string LayoutExponent(const ShortestDigits& d, int min_exp_digits) {
  std::string out;
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  int exp = d.point - 1;
  out += exp < 0 ? '-' : '+';
  std::string ed = std::to_string(std::abs(exp));
  while (static_cast<int>(ed.size()) < min_exp_digits) ed.insert(ed.begin(), '0');
  out += ed;
  return out;
}

std::string LayoutFixed(const ShortestDigits& d) {
  std::string out;
  if (d.negative) out += '-';
  const int n = static_cast<int>(d.digits.size());
  // Digits "5", point -2 gives "0.005". Digits "12", point 4 gives "1200". Digits "12345", point 4
  // gives "1234.5".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.point));
  }
  return out;
}

}  // namespace orvel::base
