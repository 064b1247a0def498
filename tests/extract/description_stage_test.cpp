/*
 * Runs clean_description on small JSON records and compares the whole record afterwards, so a key
 * that is added, lost or altered by mistake fails the case. Two tables feed the same parameterised
 * test: the first covers the cleaning of the description text, the second the author and narrator
 * credits read from the cleaned text. Small helpers build the expected record from the input, so
 * most cases spell out only what changes. The last tests call find_credit directly, without the
 * stage in front of it.
 */
#include "extract/description_stage.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "extract/description_credits.h"

namespace vornelle {
namespace {

// The name becomes the last part of the test's name, so it must be unique within its table and
// hold only letters, digits and underscores.
struct StageCase {
  std::string name;
  Json record;
  Json expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the struct
// as raw bytes.
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name << ": " << c.record.dump(); }

class DescriptionStage : public testing::TestWithParam<StageCase> {};

TEST_P(DescriptionStage, ChangesRecordAsExpected) {
  // GetParam() gives a const reference and clean_description edits its argument in place, hence
  // the copy.
  Json record = GetParam().record;
  clean_description(record);
  EXPECT_EQ(record, GetParam().expected);
}

// A record holding only a description, and the same after cleaning.
StageCase cleans(std::string name, std::string raw, std::string cleaned) {
  return {std::move(name), Json{{"description", std::move(raw)}}, Json{{"description", std::move(cleaned)}}};
}

// A record whose description needs no cleaning, and what the credit lines add to it.
StageCase credits(std::string name, Json record, Json added) {
  // The copy has to be taken before record is moved from in the return statement. update() then
  // overwrites keys that exist and adds the others: an artist of " 王五\t" with an added artist "王五"
  // ends as "王五".
  Json expected = record;
  expected.update(added);
  return {std::move(name), std::move(record), std::move(expected)};
}

// The record fills both fields, so it is copied twice; moving it into the first would leave
// nothing for the second.
StageCase unchanged(std::string name, Json record) { return {std::move(name), record, record}; }

// The expected texts fix the order of the steps. Tags go before entities are decoded, so
// "&lt;b&gt;" ends as a visible "<b>". In "&amp;lt; &amp;nbsp;" the ampersand is decoded before
// "&lt;" but after "&nbsp;", which gives "< &nbsp;". Blanks collapse after tag removal: "a < b >
// c" loses "< b >", leaving two spaces that become one. "<pre>" counts as an opening paragraph tag
// because it starts with "<p", while "</pre>" is simply removed. A text that cleans to nothing
// keeps its raw form.
const StageCase kCleaningCases[] = {
    unchanged("NoDescription", Json{{"artist", ""}, {"title", "t"}}),
    unchanged("DescriptionNotString", Json{{"description", 5}, {"artist", ""}}),
    unchanged("BlankDescription", Json{{"description", " \n\u3000\u2028"}, {"artist", ""}}),
    unchanged("MarkupOnlyKeepsRaw", Json{{"description", "<p></p>"}}),
    unchanged("CleansToBlankKeepsRaw", Json{{"description", "<p>&nbsp;</p><br>\u3000<b></b>"}}),
    cleans("LowerCaseLineBreakTags", "a<br>b<br/>c<br />d", "a\nb\nc\nd"),
    cleans("CapitalLineBreakTagRemoved", "a<BR>b<Br/>c", "abc"),
    cleans("LineBreakTagWithAttributeRemoved", "a<br class=x>b", "ab"),
    cleans("ParagraphTagsBecomeOneLineFeed", "<p class=\"x\">one</p><P>two</P>", "one\ntwo"),
    cleans("ParagraphTagAcrossLines", "a<p\nclass=x>b", "a\nb"),
    cleans("PreOpensLineClosingRemoved", "a<pre>code</pre>b", "a\ncodeb"),
    cleans("NestedLessThanInsideParagraphTag", "a<p<b>c", "a\nc"),
    cleans("OtherTagsRemoved", "<div><b>x</b><img src=\"a.jpg\"/></div>y", "xy"),
    cleans("BareComparisonLosesMiddle", "a < b > c", "a c"),
    cleans("UnclosedLessThanStays", "a < b <p c", "a < b <p c"),
    cleans("EmptyAngleBracketsStay", "a<>b", "a<>b"),
    cleans("TagAcrossLines", "a<span\n\nstyle=x>b", "ab"),
    cleans("Entities", "x&nbsp;y&amp;z&lt;w&gt;v", "x y&z<w>v"),
    cleans("AmpersandDecodedBeforeOtherEntities", "&amp;lt; &amp;nbsp;", "< &nbsp;"),
    cleans("DecodedTagStays", "&lt;b&gt;x&lt;/b&gt;", "<b>x</b>"),
    cleans("OtherEntitiesStay", "&#20013; &quot; &AMP; &NBSP;", "&#20013; &quot; &AMP; &NBSP;"),
    cleans("BlankRunsCollapse", "a \t\u00A0 b\t\tc", "a b c"),
    cleans("BlanksDoNotCrossLineFeeds", "a \n b", "a \n b"),
    cleans("IdeographicSpaceNotCollapsed", "a\u3000\u3000b", "a\u3000\u3000b"),
    cleans("LineFeedRunsCollapse", "a\n\n\nb\nc", "a\nb\nc"),
    cleans("CrLfParagraphsKeepCarriageReturns", "\r\na\r\n\r\nb\r\n", "a\r\n\r\nb"),
    cleans("TrimsUnicodeWhiteSpace", "\u3000\u2028\u00A0a b\u0085\u202F", "a b"),
    cleans("EntitySpaceTrimmed", "&nbsp;<p>x</p>&nbsp;", "x"),
};
INSTANTIATE_TEST_SUITE_P(Cleaning, DescriptionStage, testing::ValuesIn(kCleaningCases),
                         [](const auto& info) { return info.param.name; });

// A label counts only with a colon after it, and the first label that has one decides. In "主播讲：王五"
// the label 主播 is followed by 讲, so the search must resume inside the word to find 播讲. In
// "主播：;\n演播：王五" the first credit is cut to nothing, and the second is not tried. Author and
// narrator are searched separately over the whole text. The narrator also becomes the artist when
// that is absent, blank, not a string, or equal after trimming; another name such as 张三 stays.
const StageCase kCreditCases[] = {
    credits("AuthorFullWidthColon", Json{{"description", "作者：张三"}}, Json{{"album_artist", "张三"}}),
    credits("AuthorAsciiColonAndBlanks", Json{{"description", "原著 : 张三"}}, Json{{"album_artist", "张三"}}),
    credits("AuthorLabelZuojia", Json{{"description", "作家：李四"}}, Json{{"album_artist", "李四"}}),
    credits("AuthorInsideLongerWord", Json{{"description", "合作者：赵六"}}, Json{{"album_artist", "赵六"}}),
    credits("FirstAuthorLineWins", Json{{"description", "作者：甲\n作者：乙"}}, Json{{"album_artist", "甲"}}),
    credits("LabelWithoutColonThenLabel", Json{{"description", "作者作家:X"}}, Json{{"album_artist", "X"}}),
    credits("LabelWithoutColonIsNoCredit", Json{{"description", "作者 张三\n作者：李四"}},
            Json{{"album_artist", "李四"}}),
    credits("CarriageReturnTrimmedFromLine", Json{{"description", "作者: 甲\r\n乙"}}, Json{{"album_artist", "甲"}}),
    credits("CommaCuts", Json{{"description", "作者：张三，李四"}}, Json{{"album_artist", "张三"}}),
    credits("AsciiCommaCuts", Json{{"description", "作者：Zhang San , Li Si"}}, Json{{"album_artist", "Zhang San"}}),
    credits("SemicolonCuts", Json{{"description", "作者：张三;李四"}}, Json{{"album_artist", "张三"}}),
    credits("FullWidthSemicolonCuts", Json{{"description", "作者：张三　；李四"}}, Json{{"album_artist", "张三"}}),
    credits("FullStopCutsLineNarratorSearchedSeparately", Json{{"description", "作者：张三。演播：王五"}},
            Json{{"album_artist", "张三"}, {"narrator", "王五"}, {"artist", "王五"}}),
    credits("IdeographicCommaAndSlashDoNotCut", Json{{"description", "作者：张三、李四/王五"}},
            Json{{"album_artist", "张三、李四/王五"}}),
    credits("AuthorCutToEmptyStoresNothing", Json{{"description", "作者：，张三"}}, Json::object()),
    credits("SmallColonIsNoColon", Json{{"description", "作者﹕张三"}}, Json::object()),
    credits("AuthorNeverChangesArtist", Json{{"description", "作者：张三"}, {"artist", ""}},
            Json{{"album_artist", "张三"}}),
    credits("AuthorReplacesAlbumArtist", Json{{"description", "作者：张三"}, {"album_artist", "旧"}},
            Json{{"album_artist", "张三"}}),
    credits("NarratorSetsBlankArtist", Json{{"description", "主播：王五"}, {"artist", " \u3000"}},
            Json{{"narrator", "王五"}, {"artist", "王五"}}),
    credits("NarratorSetsAbsentArtist", Json{{"description", "演播：王五"}}, Json{{"narrator", "王五"}, {"artist", "王五"}}),
    credits("NarratorSetsNonStringArtist", Json{{"description", "播讲：王五"}, {"artist", 7}},
            Json{{"narrator", "王五"}, {"artist", "王五"}}),
    credits("NarratorTrimsEqualArtist", Json{{"description", "朗读：王五"}, {"artist", " 王五\t"}},
            Json{{"narrator", "王五"}, {"artist", "王五"}}),
    credits("NarratorKeepsOtherArtist", Json{{"description", "演播：王五"}, {"artist", "张三"}},
            Json{{"narrator", "王五"}}),
    credits("OverlappingNarratorLabels", Json{{"description", "主播讲：王五"}}, Json{{"narrator", "王五"}, {"artist", "王五"}}),
    credits("LabelOnOwnLineTakesNextLine", Json{{"description", "演播：\n王五"}},
            Json{{"narrator", "王五"}, {"artist", "王五"}}),
    credits("LabelTakesNextNonBlankLine", Json{{"description", "演播：\n \u3000\r\n王五 \n赵六"}},
            Json{{"narrator", "王五"}, {"artist", "王五"}}),
    credits("WhiteSpaceBeforeColonCrossesLines", Json{{"description", "作者\n\u3000：张三"}},
            Json{{"album_artist", "张三"}}),
    credits("EmptyNarratorStopsSearch", Json{{"description", "主播：;\n演播：王五"}, {"artist", ""}}, Json::object()),
    credits("BothCredits", Json{{"description", "简介\n作者：张三\n演播：王五，赵六"}, {"artist", "王五"}},
            Json{{"album_artist", "张三"}, {"narrator", "王五"}}),
    credits("TrailingLabelWithoutTextIsNoCredit", Json{{"description", "简介\n作者："}}, Json::object()),
    {"CreditsComeFromCleanedText",
     Json{{"description", "<p>作者&nbsp;:&nbsp;<b>张三</b></p><p>演播：<i>王五</i></p>"}},
     Json{{"description", "作者 : 张三\n演播：王五"}, {"album_artist", "张三"}, {"narrator", "王五"}, {"artist", "王五"}}},
};
INSTANTIATE_TEST_SUITE_P(Credits, DescriptionStage, testing::ValuesIn(kCreditCases),
                         [](const auto& info) { return info.param.name; });

// Text that only reaches the credit search when it is called on untrimmed text.
TEST(FindCredit, OnlyWhiteSpaceAfterColon) {
  // An empty string means a credit was found but trimmed to nothing, whereas nullopt means no
  // credit. One character other than a line feed after the colon is enough for the first, even if
  // it is White_Space.
  EXPECT_EQ(find_credit("作者： ", kAuthorLabels), "");
  EXPECT_EQ(find_credit("作者：\u3000\n\n", kAuthorLabels), "");
  // Line feeds alone give the credit no text to take, so this equals a colon at the end of the
  // text.
  EXPECT_EQ(find_credit("作者：\n\n", kAuthorLabels), std::nullopt);
  EXPECT_EQ(find_credit("作者：", kAuthorLabels), std::nullopt);
}

TEST(FindCredit, IllFormedUtf8IsPlainText) {
  // E3 80 are the first two bytes of the ideographic space U+3000, but a plain space follows
  // instead of the third. They must stay as text and not be trimmed as White_Space.
  EXPECT_EQ(find_credit("作者：\xFF\xE3\x80 x\n", kAuthorLabels), "\xFF\xE3\x80 x");
  // E4 BD also begin the character 作, so the scan must still find the real label right behind the
  // broken one. The final C2 announces a second byte that is not there, and is kept as the credit.
  EXPECT_EQ(find_credit("\xE4\xBD作者:\xC2", kAuthorLabels), "\xC2");
}

}  // namespace
}  // namespace vornelle
