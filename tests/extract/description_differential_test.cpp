// Compares the description stage's hand-written scans with the same rules written as RE2
// patterns, on seeded random descriptions built from the tokens the rules react to.

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "extract/description_credits.h"
#include "extract/description_markup.h"
#include "extract/description_stage.h"
#include "support/description_reference.h"

namespace vornelle {
namespace {

using test::reference;
using test::ReferenceRules;
using test::replaced;

// Long plain runs put the other tokens at every offset of a scan that skips many bytes at once.
constexpr std::array<std::string_view, 62> kTokens = {
    "<br>", "<br/>", "<br />", "<BR>", "<p>", "<P>", "<p class=\"x\">", "<p", "<P\n", "</p>", "</P>",
    "</", "<pre>", "</pre>", "<b>", "</b>", "<", "<", ">", ">", "&amp;", "&lt;", "&gt;", "&nbsp;",
    "&amp;lt;", "&", "nbsp;", " ", " ", "\t", "\u00A0", "\n", "\n", "\r\n", "\r", "\u3000", "\u2028",
    "\u0085", "作者", "原著", "作家", "主播", "演播", "播讲", "朗读", "：", ":", ",", ";", "。", "，",
    "；", "、", "/", "张三", "王五", "x", "合", "<a ", " b>", "the keeper kept a log of ships", "of the tides",
};
constexpr std::array<std::string_view, 6> kArtists = {"", " ", "王五", " 王五\u3000", "张三", "x"};

std::string random_description(std::mt19937_64& random) {
  std::uniform_int_distribution<size_t> length(0, 24);
  std::uniform_int_distribution<size_t> token(0, kTokens.size() - 1);
  std::string text;
  for (size_t n = length(random); n > 0; --n) text += kTokens[token(random)];
  return text;
}

TEST(DescriptionDifferential, PassesAgreeWithPatterns) {
  const ReferenceRules& rules = reference();
  std::mt19937_64 random(20240918);
  for (int i = 0; i < 50000; ++i) {
    const std::string text = random_description(random);
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << testing::PrintToString(text));
    ASSERT_EQ(replace_line_break_tags(text), rules.line_breaks(text));
    ASSERT_EQ(replace_opening_p_tags(text), replaced(text, rules.opening_p, "\n"));
    ASSERT_EQ(replace_closing_p_tags(text), replaced(text, rules.closing_p, "\n"));
    ASSERT_EQ(remove_tags(text), replaced(text, rules.tag, ""));
    ASSERT_EQ(decode_entities(text), rules.entities(text));
    ASSERT_EQ(collapse_blanks(text), replaced(text, rules.blanks, " "));
    ASSERT_EQ(collapse_line_feeds(text), replaced(text, rules.line_feeds, "\n"));
    // Untrimmed text also reaches the case of a colon followed only by White_Space.
    ASSERT_EQ(find_credit(text, kAuthorLabels), rules.credit(text, rules.author));
    ASSERT_EQ(find_credit(text, kNarratorLabels), rules.credit(text, rules.narrator));
  }
}

TEST(DescriptionDifferential, StageAgreesWithPatterns) {
  const ReferenceRules& rules = reference();
  std::mt19937_64 random(7);
  std::uniform_int_distribution<size_t> artist(0, kArtists.size() + 1);
  for (int i = 0; i < 100000; ++i) {
    Json record = {{"description", random_description(random)}};
    if (const size_t choice = artist(random); choice < kArtists.size()) {
      record["artist"] = kArtists[choice];
    } else if (choice == kArtists.size()) {
      record["artist"] = 1;
    }
    Json expected = record;
    rules.stage(expected);
    clean_description(record);
    ASSERT_EQ(record, expected) << "case " << i;
  }
}

}  // namespace
}  // namespace vornelle
