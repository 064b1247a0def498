/*
 * Feeds hand-written replies to the scan's classifier and checks the three flags it derives:
 * error, missing title and zero duration. The table concentrates on text that looks like a key but
 * is not one, and on the quotes and backslashes that decide where a string ends.
 */
#include <gtest/gtest.h>

#include "scan_report.h"

namespace vornelle {
namespace {

struct ClassifyCase {
  const char* name;
  int status;
  const char* text;  // null: no result text
  bool error;
  bool untitled;
  bool zero_duration;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class ScanClassify : public testing::TestWithParam<ClassifyCase> {};

// The scan reads only two keys of each record, without parsing it: a key's text inside a
// string value must not count.
TEST_P(ScanClassify, ReadsTitleAndDurationFromTheTopLevelKeysOnly) {
  const ClassifyCase& c = GetParam();
  tools::Reply reply;
  reply.status = c.status;
  if (c.text != nullptr) reply.text = c.text;
  const tools::ScanOutcome outcome = tools::classify(reply);
  EXPECT_EQ(outcome.error, c.error);
  // For an error the other two flags are not compared, so their values in the table mean nothing
  // there.
  if (!c.error) {
    EXPECT_EQ(outcome.untitled, c.untitled);
    EXPECT_EQ(outcome.zero_duration, c.zero_duration);
  }
}

// In the case with the key a\"title the quote before title is escaped, so it starts no key and the
// record is untitled. In "a\\" the backslash is itself escaped, so the next quote ends the string
// and the title after it counts. A null duration is expected to count as zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanClassify,
    testing::Values(
        ClassifyCase{"Titled", 0, R"({"duration":12.5,"format":"mp3","title":"A"})", false, false, false},
        ClassifyCase{"TitleFirstKey", 0, R"({"title":"A","zz":1,"duration":1e+16})", false, false, false},
        ClassifyCase{"Untitled", 0, R"({"duration":0.0,"format":"m4b"})", false, true, true},
        ClassifyCase{"TitleOnlyInsideAString", 0, R"({"comment":"x\",\"title\":\"y","duration":3.0,"format":"ogg"})",
                     false, true, false},
        ClassifyCase{"DurationOnlyInsideAString", 0, R"({"album":",\"duration\":5.0","duration":0.0,"title":"t"})",
                     false, false, true},
        ClassifyCase{"EscapedQuoteBeforeTheKeyText", 0, R"({"a\"title":"x","duration":1.0})", false, true, false},
        ClassifyCase{"StringEndingInABackslash", 0, R"({"album":"a\\","title":"t","duration":2.0})", false, false,
                     false},
        ClassifyCase{"NonFiniteDuration", 0, R"({"duration":null,"format":"mp3"})", false, true, true},
        ClassifyCase{"ErrorResult", -1, R"({"error":"Missing file_path"})", true, false, false},
        ClassifyCase{"NoText", -1, nullptr, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
