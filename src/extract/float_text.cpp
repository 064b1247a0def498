/*
 * Turns a whole text into a double in two passes. The sign is taken off first and the words for
 * infinity and nan are matched; what remains must pass a hand-written grammar check before
 * std::from_chars converts it. That check also records on which side of 1 the magnitude lies,
 * because from_chars reports overflow and underflow with the same error.
 */
#include "extract/float_text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vornelle {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Checks the decimal grammar and tells whether the value's magnitude is at least 1, which
// decides between infinity and zero when it is out of range.
bool is_decimal(std::string_view text, bool& at_least_one) {
  size_t i = 0;
  long integer_digits = 0, significant_integer_digits = 0, fraction_digits = 0, leading_fraction_zeros = 0;
  bool nonzero_integer = false, nonzero_fraction = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    ++integer_digits;
    if (text[i] != '0') nonzero_integer = true;
    // Zeros in front do not count: "007e-1" has one significant integer digit, and 1 - 1 = 0 marks
    // it as below 1.
    if (nonzero_integer) ++significant_integer_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      ++fraction_digits;
      if (text[i] != '0') nonzero_fraction = true;
      // "0.05e2" has one such zero, so 2 - 1 = 1 marks it as at least 1 (it is 5).
      if (!nonzero_fraction) ++leading_fraction_zeros;
    }
  }
  // Refuses an empty text, a lone "." and a bare exponent such as "e5".
  if (integer_digits + fraction_digits == 0) return false;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size() || !is_digit(text[i])) return false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Further digits are still consumed but no longer added, so the exponent stays below 1e9 and
      // cannot overflow a long.
      if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (i != text.size()) return false;
  // A value is at least 1 when its first significant digit sits at or left of the units.
  at_least_one = nonzero_integer ? significant_integer_digits + exponent > 0
                                 : nonzero_fraction && exponent - leading_fraction_zeros > 0;
  return true;
}

}  // namespace

std::optional<double> read_float_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // from_chars accepts no leading plus. A second sign, as in "+-5", then fails the grammar
    // check.
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  bool at_least_one = false;
  if (!is_decimal(text, at_least_one)) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves the value untouched on this error, so it is set here: "1e999" gives
  // infinity, "1e-999" zero.
  if (error == std::errc::result_out_of_range) {
    value = at_least_one ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return sign * value;
}

}  // namespace vornelle
