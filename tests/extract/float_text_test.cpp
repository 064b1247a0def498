/*
 * Runs read_float_text over a table of texts and checks that a text is either read as a whole or
 * refused with an empty optional. The single parameterised test chooses its comparison from the
 * expected value: missing, NaN, or a number, which may be infinite.
 */
#include "extract/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace vornelle {
namespace {

struct FloatCase {
  std::string name;
  std::string text;
  // Nothing when the text must not read; NaN stands for any NaN.
  std::optional<double> expected;
};

// The quotes make the leading and trailing spaces of cases such as " 12" visible in a failure
// message.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.name << ": \"" << c.text << '"'; }

class FloatText : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, ReadsWholeTextOrNothing) {
  const FloatCase& c = GetParam();
  const std::optional<double> value = read_float_text(c.text);
  if (!c.expected) {
    EXPECT_EQ(value, std::nullopt);
  } else if (std::isnan(*c.expected)) {
    // NaN compares unequal to itself, so EXPECT_EQ would fail even on a right answer. The ASSERT
    // stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(std::isnan(*value));
  } else {
    EXPECT_EQ(value, c.expected);
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Texts beyond the range of double still read: 1e400 gives infinity and 1e-400 gives 0. In
// 0.001e312 the fraction shifts the exponent, leaving 1e309, still above the largest double of
// about 1.8e308. The exponent -3000000000000 does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatText,
    testing::Values(FloatCase{"Fraction", "12.5", 12.5}, FloatCase{"Integer", "99", 99.0},
                    FloatCase{"Exponent", "1e3", 1000.0}, FloatCase{"SignedExponent", "25E-1", 2.5},
                    FloatCase{"LeadingPoint", ".5", 0.5}, FloatCase{"TrailingPoint", "7.", 7.0},
                    FloatCase{"PlusSign", "+3.25", 3.25}, FloatCase{"MinusSign", "-0.5", -0.5},
                    FloatCase{"Inf", "inf", kInf}, FloatCase{"InfinityMixedCase", "-InFiNiTy", -kInf},
                    FloatCase{"Nan", "NaN", kNan}, FloatCase{"Overflow", "1e400", kInf},
                    FloatCase{"HugeNegativeExponent", "123456789e-3000000000000", 0.0},
                    FloatCase{"Underflow", "1e-400", 0.0}, FloatCase{"ZeroHugeExponent", "0e99999", 0.0},
                    FloatCase{"FractionOverflow", "0.001e312", kInf}, FloatCase{"NotANumber", "N/A", std::nullopt},
                    FloatCase{"Empty", "", std::nullopt}, FloatCase{"LeadingSpace", " 12", std::nullopt},
                    FloatCase{"TrailingSpace", "12 ", std::nullopt}, FloatCase{"PointAlone", ".", std::nullopt},
                    FloatCase{"ExponentWithoutDigits", "1e", std::nullopt}, FloatCase{"SignAlone", "-", std::nullopt},
                    FloatCase{"DoubleSign", "+-1", std::nullopt}, FloatCase{"Hexadecimal", "0x10", std::nullopt},
                    FloatCase{"NanPayload", "nan(1)", std::nullopt}, FloatCase{"Comma", "12,5", std::nullopt},
                    FloatCase{"Infinit", "infinit", std::nullopt}),
    [](const testing::TestParamInfo<FloatCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vornelle
