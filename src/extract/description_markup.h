#pragma once

#include <string>
#include <string_view>

namespace vornelle {

// Returns an HTML book description as plain text with single line breaks, trimmed of
// White_Space at both ends: line-break and paragraph tags become line feeds, every other
// tag goes, the entities &nbsp; &amp; &lt; &gt; are decoded (in that order, once each),
// runs of spaces, tabs and U+00A0 become one space and runs of line feeds one line feed.
// The result may be empty. Runs in time linear in the size of the description.
std::string clean_description_markup(std::string_view description);

// The single passes of clean_description_markup, in the order it applies them; each
// replaces every match from left to right without overlap.

// Replaces "<br>", then "<br/>", then "<br />" (exactly these bytes) by line feeds.
std::string replace_line_break_tags(std::string_view text);

// Replaces every "<p" or "<P" up to the next ">" by a line feed: paragraph tags with or
// without attributes, and every other tag whose name starts with p.
std::string replace_opening_p_tags(std::string_view text);

// Replaces every "</p>" or "</P>" by a line feed.
std::string replace_closing_p_tags(std::string_view text);

// Removes every "<" that has at least one character before the next ">", up to that ">".
std::string remove_tags(std::string_view text);

// Replaces "&nbsp;" by a space, then "&amp;" by "&", then "&lt;" by "<", then "&gt;" by ">".
std::string decode_entities(std::string_view text);

// Replaces every run of spaces, tabs and U+00A0 by one space; line breaks are not in the run.
std::string collapse_blanks(std::string_view text);

// Replaces every run of two or more line feeds by one line feed.
std::string collapse_line_feeds(std::string_view text);

}  // namespace vornelle
