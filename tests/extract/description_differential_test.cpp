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

namespace vornelle {
namespace {

// RE2's \s is ASCII-only: this is the whole White_Space property.
#define WS "[\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

std::string replaced(std::string text, const RE2& pattern, std::string_view by) {
  RE2::GlobalReplace(&text, pattern, by);
  return text;
}

// The patterns of each cleaning pass and credit rule.
struct ReferenceRules {
  RE2 br{RE2::QuoteMeta("<br>")};
  RE2 br_slash{RE2::QuoteMeta("<br/>")};
  RE2 br_space_slash{RE2::QuoteMeta("<br />")};
  RE2 nbsp{RE2::QuoteMeta("&nbsp;")};
  RE2 amp{RE2::QuoteMeta("&amp;")};
  RE2 lt{RE2::QuoteMeta("&lt;")};
  RE2 gt{RE2::QuoteMeta("&gt;")};
  RE2 opening_p{"(?is)<p[^>]*>"};
  RE2 closing_p{"(?is)</p>"};
  RE2 tag{"(?is)<[^>]+>"};
  RE2 blanks{"[ \\t\\x{A0}]+"};
  RE2 line_feeds{"\\n{2,}"};
  RE2 trim{"(?s)" WS "*(.*?)" WS "*"};
  RE2 author{"(?im)(?:作者|原著|作家)" WS "*[：:]" WS "*([^\\n]+)"};
  RE2 narrator{"(?im)(?:主播|演播|播讲|朗读)" WS "*[：:]" WS "*([^\\n]+)"};
  RE2 before_cut{"^([^,;。，；]*)"};

  std::string trimmed(const std::string& text) const {
    std::string inner;
    EXPECT_TRUE(RE2::FullMatch(text, trim, &inner)) << text;
    return inner;
  }

  std::string line_breaks(std::string text) const {
    text = replaced(std::move(text), br, "\n");
    text = replaced(std::move(text), br_slash, "\n");
    return replaced(std::move(text), br_space_slash, "\n");
  }

  std::string entities(std::string text) const {
    text = replaced(std::move(text), nbsp, " ");
    text = replaced(std::move(text), amp, "&");
    text = replaced(std::move(text), lt, "<");
    return replaced(std::move(text), gt, ">");
  }

  std::optional<std::string> credit(const std::string& text, const RE2& pattern) const {
    std::string line;
    if (!RE2::PartialMatch(text, pattern, &line)) return std::nullopt;
    std::string kept;
    RE2::PartialMatch(trimmed(line), before_cut, &kept);
    return trimmed(kept);
  }

  void stage(Json& record) const {
    if (!record.contains("description") || !record["description"].is_string()) return;
    const std::string raw = record["description"];
    if (trimmed(raw).empty()) return;
    std::string text = line_breaks(raw);
    text = replaced(text, opening_p, "\n");
    text = replaced(text, closing_p, "\n");
    text = replaced(text, tag, "");
    text = entities(text);
    text = replaced(text, blanks, " ");
    text = replaced(text, line_feeds, "\n");
    text = trimmed(text);
    if (text.empty()) return;
    record["description"] = text;
    const std::string artist =
        record.contains("artist") && record["artist"].is_string() ? record["artist"].get<std::string>() : "";
    if (const auto author_text = credit(text, author); author_text && !author_text->empty()) {
      record["album_artist"] = *author_text;
    }
    if (const auto narrator_text = credit(text, narrator); narrator_text && !narrator_text->empty()) {
      record["narrator"] = *narrator_text;
      if (trimmed(artist).empty() || trimmed(artist) == *narrator_text) record["artist"] = *narrator_text;
    }
  }
};

const ReferenceRules& reference() {
  static const ReferenceRules rules;
  return rules;
}

constexpr std::array<std::string_view, 58> kTokens = {
    "<br>", "<br/>", "<br />", "<BR>", "<p>", "<P>", "<p class=\"x\">", "<p", "<P\n", "</p>", "</P>",
    "</", "<pre>", "</pre>", "<b>", "</b>", "<", "<", ">", ">", "&amp;", "&lt;", "&gt;", "&nbsp;",
    "&amp;lt;", "&", "nbsp;", " ", " ", "\t", "\u00A0", "\n", "\n", "\r\n", "\r", "\u3000", "\u2028",
    "\u0085", "作者", "原著", "作家", "主播", "演播", "播讲", "朗读", "：", ":", ",", ";", "。", "，",
    "；", "、", "/", "张三", "王五", "x", "合",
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
