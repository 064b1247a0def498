// The one-pass conversion against TagLib's own to8Bit(true), which it must equal byte for
// byte: the tag reader's texts were TagLib's before.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/tstring.h>

#include "tags/taglib_utf8.h"

namespace vornelle {
namespace {

TagLib::String of_units(const std::vector<uint32_t>& units) {
  std::wstring text;
  for (const uint32_t unit : units) text.push_back(static_cast<wchar_t>(unit));
  return TagLib::String(text);
}

struct Case {
  const char* name;
  std::vector<uint32_t> units;
  std::string expected;
};

class TaglibUtf8Cases : public testing::TestWithParam<Case> {};

TEST_P(TaglibUtf8Cases, EqualsTaglibConversion) {
  const TagLib::String text = of_units(GetParam().units);
  EXPECT_EQ(taglib_utf8(text), GetParam().expected);
  EXPECT_EQ(taglib_utf8(text), text.to8Bit(true));
}

INSTANTIATE_TEST_SUITE_P(
    TaglibUtf8, TaglibUtf8Cases,
    testing::Values(Case{"Empty", {}, ""}, Case{"Ascii", {'a', 'b'}, "ab"},
                    Case{"EmbeddedNul", {'a', 0, 'b'}, std::string("a\0b", 3)},
                    Case{"TwoAndThreeBytes", {0xE9, 0x4E2D, 0xFFFE}, "\xC3\xA9\xE4\xB8\xAD\xEF\xBF\xBE"},
                    Case{"SurrogatePair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
                    // TagLib gives up on the whole text at an unpaired surrogate.
                    Case{"LoneLeadInside", {'a', 0xD83D, 'b'}, ""}, Case{"LoneLeadAtEnd", {'a', 0xD83D}, ""},
                    Case{"LoneTrail", {'a', 0xDE00, 'b'}, ""}, Case{"LeadThenLead", {0xD800, 0xD800, 0xDC00}, ""},
                    // Units are 16 bits to TagLib; a wider wchar_t value keeps its low half.
                    Case{"WideUnitMasked", {'a', 0x1F600, 'b'}, "a\xEF\x98\x80" "b"},
                    // Long ASCII runs go eight units at a time; what breaks a run is met alone.
                    Case{"AsciiRunsAroundOthers",
                         {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0xE9, 'a', 'b', 'c', 'd', 'e', 'f', 'g',
                          0x10041, 'h', 'i', 'j'},
                         "0123456789\xC3\xA9" "abcdefgAhij"},
                    Case{"UnpairedAfterAsciiRun", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0xDC00}, ""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TaglibUtf8, RandomUnitsConvertAsTaglibDoes) {
  std::mt19937 random(17);
  // Mostly BMP characters, with surrogates often enough to pair and to mismatch.
  std::uniform_int_distribution<uint32_t> any(0, 0xFFFF);
  std::uniform_int_distribution<uint32_t> surrogate(0xD800, 0xDFFF);
  std::uniform_int_distribution<int> pick(0, 3);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint32_t> units(static_cast<size_t>(pick(random) * 3));
    for (uint32_t& unit : units) unit = pick(random) == 0 ? surrogate(random) : any(random);
    const TagLib::String text = of_units(units);
    ASSERT_EQ(taglib_utf8(text), text.to8Bit(true)) << "round " << round;
  }
}

}  // namespace
}  // namespace vornelle
