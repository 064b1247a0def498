/*
 * Pins the rules by which a path yields its last component and that component's lower-cased
 * extension. A table of named paths runs through one parameterised test for the extension. A
 * separate test looks at the file name alone, where a path with no usable last component gives
 * nullopt rather than an empty string.
 */
#include "common/file_extension.h"

#include <gtest/gtest.h>

namespace vornelle {
namespace {

struct ExtensionCase {
  const char* name;
  const char* path;
  const char* lower_extension;
};

// gtest finds this by argument-dependent lookup and shows the case name in failures.
void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.name; }

class LowerFileExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(LowerFileExtension, FollowsTheFileNameRule) {
  EXPECT_EQ(lower_file_extension(GetParam().path), GetParam().lower_extension);
}

// A dot that starts the name begins no extension, so ".flac" gives "", yet in "..flac" the second
// dot counts and gives "flac". Lower-casing may change the length: U+0130 becomes i plus U+0307,
// two bytes to three.
INSTANTIATE_TEST_SUITE_P(
    Cases, LowerFileExtension,
    testing::Values(ExtensionCase{"Plain", "/books/a/01.m4b", "m4b"}, ExtensionCase{"Upper", "Story.M4B", "m4b"},
                    ExtensionCase{"Mixed", "a.Flac", "flac"}, ExtensionCase{"LastDotCounts", "x.tar.ogg", "ogg"},
                    ExtensionCase{"NoDot", "README", ""}, ExtensionCase{"OnlyLeadingDot", ".flac", ""},
                    ExtensionCase{"Hidden", "/a/.hidden", ""}, ExtensionCase{"TrailingDot", "name.", ""},
                    ExtensionCase{"DotInDirectory", "/a.b/c", ""}, ExtensionCase{"TrailingSlash", "/a/b.m4a/", "m4a"},
                    ExtensionCase{"TrailingDotComponent", "/a/b.wav/.", "wav"},
                    ExtensionCase{"TrailingDotDot", "/a/b.wav/..", ""}, ExtensionCase{"Empty", "", ""},
                    ExtensionCase{"Root", "/", ""}, ExtensionCase{"Dot", ".", ""},
                    ExtensionCase{"DoubleLeadingDot", "..flac", "flac"},
                    ExtensionCase{"UnicodeUpper", "a.ÄÖ", "äö"}, ExtensionCase{"DottedCapitalI", "a.\xC4\xB0", "i\xCC\x87"},
                    ExtensionCase{"FinalSigma", "a.ΣΑΣ", "σας"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileNameOf, IgnoresTrailingSeparatorsAndDots) {
  EXPECT_EQ(file_name_of("a/b/c.mp3"), "c.mp3");
  EXPECT_EQ(file_name_of("a/b//"), "b");
  EXPECT_EQ(file_name_of("a/b/./."), "b");
  EXPECT_EQ(file_name_of("a/.."), std::nullopt);
  EXPECT_EQ(file_name_of("//"), std::nullopt);
}

}  // namespace
}  // namespace vornelle
