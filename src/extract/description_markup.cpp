#include "extract/description_markup.h"

#include "common/text.h"

namespace vornelle {
namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

bool is_p(char c) { return c == 'p' || c == 'P'; }

}  // namespace

std::string replace_line_break_tags(std::string_view text) {
  std::string out = replace_all(text, "<br>", "\n");
  out = replace_all(out, "<br/>", "\n");
  return replace_all(out, "<br />", "\n");
}

std::string replace_opening_p_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t lt = 0;
  while ((lt = text.find('<', lt)) != std::string_view::npos) {
    if (lt + 1 >= text.size() || !is_p(text[lt + 1])) {
      ++lt;
      continue;
    }
    // Without a ">" further on, neither this "<p" nor any later one can close.
    const size_t gt = text.find('>', lt + 2);
    if (gt == std::string_view::npos) break;
    out.append(text, copied, lt - copied);
    out.push_back('\n');
    copied = lt = gt + 1;
  }
  out.append(text, copied);
  return out;
}

std::string replace_closing_p_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t lt = 0;
  while ((lt = text.find("</", lt)) != std::string_view::npos) {
    if (lt + 3 >= text.size() || !is_p(text[lt + 2]) || text[lt + 3] != '>') {
      ++lt;
      continue;
    }
    out.append(text, copied, lt - copied);
    out.push_back('\n');
    copied = lt = lt + 4;
  }
  out.append(text, copied);
  return out;
}

std::string remove_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t lt = 0;
  while ((lt = text.find('<', lt)) != std::string_view::npos) {
    if (lt + 1 >= text.size() || text[lt + 1] == '>') {
      ++lt;
      continue;
    }
    // Without a ">" further on, neither this "<" nor any later one can close.
    const size_t gt = text.find('>', lt + 2);
    if (gt == std::string_view::npos) break;
    out.append(text, copied, lt - copied);
    copied = lt = gt + 1;
  }
  out.append(text, copied);
  return out;
}

std::string decode_entities(std::string_view text) {
  std::string out = replace_all(text, "&nbsp;", " ");
  out = replace_all(out, "&amp;", "&");
  out = replace_all(out, "&lt;", "<");
  return replace_all(out, "&gt;", ">");
}

std::string collapse_blanks(std::string_view text) {
  // U+00A0 is C2 A0; C2 is never a continuation byte, so the pair is always that character.
  const auto blank_length = [&](size_t i) -> size_t {
    if (text[i] == ' ' || text[i] == '\t') return 1;
    if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') return 2;
    return 0;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = blank_length(i);
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    while (i < text.size() && (length = blank_length(i)) != 0) i += length;
    out.push_back(' ');
  }
  return out;
}

std::string collapse_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i > 0 && text[i - 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string clean_description_markup(std::string_view description) {
  std::string text = replace_line_break_tags(description);
  text = replace_opening_p_tags(text);
  text = replace_closing_p_tags(text);
  text = remove_tags(text);
  text = decode_entities(text);
  text = collapse_blanks(text);
  text = collapse_line_feeds(text);
  return std::string(trim_white_space(text));
}

}  // namespace vornelle
