#include "extract/description_markup.h"

#include <cstring>
#include <utility>

#include "common/byte_vectors.h"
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

namespace {

// What the first of the four tag rules that takes a whole tag "<...>" makes of it: "<br>",
// "<br/>", "<br />", tags whose name starts with p and "</p>" become a line feed, every other
// tag goes, and "<>" stays.
enum class TagFate { kLineFeed, kRemoved, kKept };

TagFate tag_fate(std::string_view tag) {
  if (tag.size() == 2) return TagFate::kKept;
  if (is_p(tag[1]) || tag == "<br>" || tag == "<br/>" || tag == "<br />") return TagFate::kLineFeed;
  if (tag.size() == 4 && tag[1] == '/' && is_p(tag[2])) return TagFate::kLineFeed;
  return TagFate::kRemoved;
}

// The four tag passes (line breaks, opening and closing paragraphs, other tags) in one scan,
// writing to `out`, which has room for the text; returns the end of what it wrote.
//
// Every match of those passes runs from a "<" to the next ">", and what replaces it holds
// neither. While no "<" is followed by another before the next ">", each "<" therefore
// meets the same bytes up to its ">" in every pass that still sees it, and the first pass
// whose rule takes those bytes decides its fate alone. A second "<" before the ">" breaks
// that (in "<a <br> b>" the line break goes first and the first "<" then reaches the last
// ">"), so from the start of such a stretch, right after the ">" before it, the passes run
// one after another. Nothing before that point reaches past it, in any pass.
char* replace_tags(std::string_view text, char* out) {
  const auto put = [&out](std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  };
  size_t copied = 0;
  size_t lt = 0;
  while ((lt = text.find('<', lt)) != std::string_view::npos) {
    size_t gt = lt + 1;
    while (gt < text.size() && text[gt] != '>' && text[gt] != '<') ++gt;
    // With no ">" further on, no "<" from here on is part of a match.
    if (gt == text.size() || (text[gt] == '<' && text.find('>', gt) == std::string_view::npos)) break;
    if (text[gt] == '<') {
      const size_t before = text.rfind('>', lt);
      const size_t stretch = before == std::string_view::npos ? 0 : before + 1;
      put(text.substr(copied, stretch - copied));
      std::string rest = replace_line_break_tags(text.substr(stretch));
      rest = replace_opening_p_tags(rest);
      rest = replace_closing_p_tags(rest);
      put(remove_tags(rest));
      return out;
    }
    const TagFate fate = tag_fate(text.substr(lt, gt + 1 - lt));
    if (fate != TagFate::kKept) {
      put(text.substr(copied, lt - copied));
      if (fate == TagFate::kLineFeed) *out++ = '\n';
      copied = gt + 1;
    }
    lt = gt + 1;
  }
  put(text.substr(copied));
  return out;
}

// The length of the entity at the start of `text` and the byte it decodes to, or {0, 0}: the
// decoding of decode_entities, where "&amp;" followed by "lt;" or "gt;" gives "<" or ">".
std::pair<size_t, char> entity_at(std::string_view text) {
  if (text.starts_with("&nbsp;")) return {6, ' '};
  if (text.starts_with("&amp;")) {
    if (text.substr(5).starts_with("lt;")) return {8, '<'};
    if (text.substr(5).starts_with("gt;")) return {8, '>'};
    return {5, '&'};
  }
  if (text.starts_with("&lt;")) return {4, '<'};
  if (text.starts_with("&gt;")) return {4, '>'};
  return {0, 0};
}

// decode_entities, collapse_blanks and collapse_line_feeds in one pass, in place: none of
// them makes the text longer. The later two only need the last byte written: a blank run is
// one space there, and a line feed run one line feed, so a blank after a space and a line
// feed after a line feed are dropped, and a tab or U+00A0 not after a space becomes one.
void decode_and_collapse(std::string& text) {
  char* const data = text.data();
  const size_t size = text.size();
  size_t written = 0;  // data[0, written) is the result so far
  size_t kept = 0;     // data[kept, read) is still to be moved behind it unchanged
  size_t read = 0;
  const auto last = [&]() -> char {
    if (read > kept) return data[read - 1];
    return written > 0 ? data[written - 1] : '\0';
  };
  // Moves the unchanged bytes behind the result, then drops `consumed` bytes of the input
  // and writes `replacement` in their place unless it is 0.
  const auto replace = [&](size_t consumed, char replacement) {
    if (kept != written && read != kept) std::memmove(data + written, data + kept, read - kept);
    written += read - kept;
    if (replacement != 0) data[written++] = replacement;
    read += consumed;
    kept = read;
  };
  // A byte needs a look when it is "&", a tab or C2 (the lead byte of U+00A0), or a space or
  // line feed followed by the same byte; the second load, one byte on, pairs every byte with
  // the one after it. The bytes before the first such byte pass sixteen at a time.
  const auto plain_bytes = [](const char* at) {
    const ByteVector bytes = load_vector(at);
    const ByteVector next = load_vector(at + 1);
    return first_lane((bytes == '&') | (bytes == '\t') | (bytes == 0xC2) | ((bytes == ' ') & (next == ' ')) |
                      ((bytes == '\n') & (next == '\n')));
  };
  // U+00A0 is C2 A0; C2 is never a continuation byte, so the pair is always that character.
  const auto blank_length = [&](size_t i) -> size_t {
    if (data[i] == ' ' || data[i] == '\t') return 1;
    return data[i] == '\xC2' && i + 1 < size && data[i + 1] == '\xA0' ? 2 : 0;
  };
  while (read < size) {
    // The first byte also needs a look when it continues a run the last byte written ends.
    if (read + kVectorSize + 1 <= size && !((data[read] == ' ' || data[read] == '\n') && data[read] == last())) {
      const size_t plain = plain_bytes(data + read);
      read += plain;
      if (plain == kVectorSize) continue;
    }
    const char c = data[read];
    const char before = last();
    if (c == '&') {
      const auto [length, decoded] = entity_at(std::string_view(data + read, size - read));
      if (length == 0) {
        ++read;
      } else if (decoded == ' ' && before == ' ') {
        replace(length, 0);
      } else {
        replace(length, decoded);
      }
    } else if (c == '\n') {
      size_t end = read + 1;
      while (end < size && data[end] == '\n') ++end;
      // The first line feed of the run stays unless one was written just before.
      if (before != '\n') ++read;
      if (end > read) replace(end - read, 0);
    } else if (const size_t first = blank_length(read); first != 0) {
      size_t end = read + first;
      for (size_t length; end < size && (length = blank_length(end)) != 0;) end += length;
      if (before == ' ') {
        replace(end - read, 0);
      } else if (c == ' ' && end == read + 1) {
        ++read;
      } else {
        replace(end - read, ' ');
      }
    } else {
      ++read;
    }
  }
  replace(0, 0);
  text.resize(written);
}

}  // namespace

std::string clean_description_markup(std::string_view description) {
  std::string text;
  // No pass makes the text longer.
  text.resize_and_overwrite(description.size(), [description](char* out, size_t) {
    return static_cast<size_t>(replace_tags(description, out) - out);
  });
  decode_and_collapse(text);
  // Trimmed in place: the text is not copied once more.
  const std::string_view trimmed = trim_white_space(text);
  const size_t front = static_cast<size_t>(trimmed.data() - text.data());
  text.resize(front + trimmed.size());
  text.erase(0, front);
  return text;
}

}  // namespace vornelle
