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
  // One pass does the work of the three replacements in turn: the three tags share only
  // their "<", so no occurrence of one overlaps another, and the line feed put in for one
  // cannot complete another.
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t lt = 0;
  while ((lt = text.find('<', lt)) != std::string_view::npos) {
    const std::string_view rest = text.substr(lt);
    const size_t length = rest.starts_with("<br>") ? 4 : rest.starts_with("<br/>") ? 5 : rest.starts_with("<br />") ? 6 : 0;
    if (length == 0) {
      ++lt;
      continue;
    }
    out.append(text, copied, lt - copied);
    out.push_back('\n');
    copied = lt = lt + length;
  }
  out.append(text, copied);
  return out;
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
  const char* const end = text.data() + text.size();
  const auto blank_length = [end](const char* at) -> size_t {
    if (*at == ' ' || *at == '\t') return 1;
    if (*at == '\xC2' && at + 1 < end && at[1] == '\xA0') return 2;
    return 0;
  };
  // A run of blanks shrinks to one byte, so the result is never longer than the text.
  std::string out;
  out.resize_and_overwrite(text.size(), [&](char* buffer, size_t) {
    char* to = buffer;
    for (const char* at = text.data(); at < end;) {
      size_t length = blank_length(at);
      if (length == 0) {
        *to++ = *at++;
        continue;
      }
      do at += length;
      while (at < end && (length = blank_length(at)) != 0);
      *to++ = ' ';
    }
    return static_cast<size_t>(to - buffer);
  });
  return out;
}

std::string collapse_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t pair; (pair = text.find("\n\n", copied)) != std::string_view::npos;) {
    out.append(text, copied, pair + 1 - copied);
    copied = text.find_first_not_of('\n', pair + 2);
    if (copied == std::string_view::npos) return out;
  }
  out.append(text, copied);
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
