/*
 * Cleans the description of one JSON record by a fixed chain of regex replacements and then reads
 * credits from the cleaned text. stage() drives the chain: line breaks and paragraphs become line
 * feeds, other tags vanish, entities are decoded, blanks are squeezed and the ends trimmed, after
 * which credit() looks for author and narrator. Each pass works on the output of the one before,
 * so their order is part of the rules.
 */
#pragma once

// The description rules written as RE2 patterns: an independent reference for the
// hand-written scans of the description stage, shared by its differential test and fuzzer.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "lib/method_result.h"

namespace vornelle::test {

// RE2's \s is ASCII-only: this is the whole White_Space property.
#define WS "[\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

inline std::string replaced(std::string text, const RE2& pattern, std::string_view by) {
  RE2::GlobalReplace(&text, pattern, by);
  return text;
}

// The patterns of each cleaning pass and credit rule.
struct ReferenceRules {
  // The three br forms match in this exact spelling only. <BR> is left to the general tag pattern,
  // which removes it without a line feed.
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
  // The blanks after the colon may include line feeds, so a name on the line below its label is
  // found too.
  RE2 author{"(?im)(?:作者|原著|作家)" WS "*[：:]" WS "*([^\\n]+)"};
  RE2 narrator{"(?im)(?:主播|演播|播讲|朗读)" WS "*[：:]" WS "*([^\\n]+)"};
  RE2 before_cut{"^([^,;。，；]*)"};

  // The lazy group leaves all trailing white space to the last part, and blank text yields an
  // empty string. Any valid UTF-8 matches, so a failed match aborts.
  std::string trimmed(const std::string& text) const {
    std::string inner;
    if (!RE2::FullMatch(text, trim, &inner)) std::abort();
    return inner;
  }

  std::string line_breaks(std::string text) const {
    text = replaced(std::move(text), br, "\n");
    text = replaced(std::move(text), br_slash, "\n");
    return replaced(std::move(text), br_space_slash, "\n");
  }

  // &amp; is decoded before &lt; and &gt;, so &amp;lt; ends as <, while &amp;nbsp; stops at
  // &nbsp;.
  std::string entities(std::string text) const {
    text = replaced(std::move(text), nbsp, " ");
    text = replaced(std::move(text), amp, "&");
    text = replaced(std::move(text), lt, "<");
    return replaced(std::move(text), gt, ">");
  }

  // Keeps the name up to the first comma, semicolon or ideographic full stop, then trims again: "A
  // , B" gives "A". The result can be empty, which callers treat as no credit.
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
    // A description made of markup alone keeps its raw text.
    if (text.empty()) return;
    record["description"] = text;
    const std::string artist =
        record.contains("artist") && record["artist"].is_string() ? record["artist"].get<std::string>() : "";
    if (const auto author_text = credit(text, author); author_text && !author_text->empty()) {
      record["album_artist"] = *author_text;
    }
    if (const auto narrator_text = credit(text, narrator); narrator_text && !narrator_text->empty()) {
      record["narrator"] = *narrator_text;
      // A different artist is kept. One that equals the narrator apart from outer blanks is
      // replaced by the trimmed form.
      if (trimmed(artist).empty() || trimmed(artist) == *narrator_text) record["artist"] = *narrator_text;
    }
  }
};

inline const ReferenceRules& reference() {
  static const ReferenceRules rules;
  return rules;
}

}  // namespace vornelle::test
