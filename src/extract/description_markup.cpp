#include "extract/description_markup.h"

#include "common/byte_words.h"
#include "common/text.h"

namespace vornelle {
namespace {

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
  // One pass does the work of the four replacements in turn. Each entity has its "&" only
  // in front, so no two occurrences overlap, and what "&nbsp;", "&lt;" and "&gt;" become
  // cannot start a later entity. The "&" that "&amp;" becomes can: the later "&lt;" and
  // "&gt;" replacements see it followed by the bytes after "&amp;".
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t amp = 0;
  while ((amp = text.find('&', amp)) != std::string_view::npos) {
    const std::string_view rest = text.substr(amp);
    char replacement = 0;
    size_t length = 0;
    if (rest.starts_with("&nbsp;")) {
      replacement = ' ';
      length = 6;
    } else if (rest.starts_with("&amp;")) {
      replacement = '&';
      length = 5;
      if (rest.substr(5).starts_with("lt;")) replacement = '<';
      if (rest.substr(5).starts_with("gt;")) replacement = '>';
      if (replacement != '&') length = 8;
    } else if (rest.starts_with("&lt;")) {
      replacement = '<';
      length = 4;
    } else if (rest.starts_with("&gt;")) {
      replacement = '>';
      length = 4;
    } else {
      ++amp;
      continue;
    }
    out.append(text, copied, amp - copied);
    out.push_back(replacement);
    copied = amp = amp + length;
  }
  out.append(text, copied);
  return out;
}

std::string collapse_blanks(std::string_view text) {
  // U+00A0 is C2 A0; C2 is never a continuation byte, so the pair is always that character.
  const auto blank_length = [text](size_t i) -> size_t {
    if (text[i] == ' ' || text[i] == '\t') return 1;
    if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') return 2;
    return 0;
  };
  // Only runs other than a lone space change the text: each holds a tab, a C2 or two spaces
  // in a row. Eight bytes without any of them are passed over at once; the window moves by
  // seven, so that every pair of neighbours shares one. The bytes between the runs that
  // change are copied as they are, a stretch at a time.
  const auto may_change = [](uint64_t word) {
    const uint64_t spaces = byte_mask(word, ' ');
    return has_byte(word, '\t') || has_byte(word, 0xC2) || (spaces & (spaces >> 8)) != 0;
  };
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && !may_change(load_word(text.data() + i))) {
      i += 7;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != ' ' && c != '\t' && c != 0xC2) {
      ++i;
      continue;
    }
    const size_t run = i;
    for (size_t length; i < text.size() && (length = blank_length(i)) != 0;) i += length;
    if (i == run) {
      ++i;  // C2 that starts another character
      continue;
    }
    if (i == run + 1 && c == ' ') continue;
    out.append(text, copied, run - copied);
    out.push_back(' ');
    copied = i;
  }
  out.append(text, copied);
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
  // Trimmed in place: the text is not copied once more.
  const std::string_view trimmed = trim_white_space(text);
  const size_t front = static_cast<size_t>(trimmed.data() - text.data());
  text.resize(front + trimmed.size());
  text.erase(0, front);
  return text;
}

}  // namespace vornelle
