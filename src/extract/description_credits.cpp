#include "extract/description_credits.h"

#include <array>

#include "common/byte_words.h"
#include "common/text.h"

namespace vornelle {
namespace {

constexpr std::array<std::string_view, 3> kAuthorLabelList = {"作者", "原著", "作家"};
constexpr std::array<std::string_view, 4> kNarratorLabelList = {"主播", "演播", "播讲", "朗读"};
constexpr std::array<std::string_view, 2> kColons = {":", "："};
constexpr std::array<std::string_view, 5> kCuts = {",", ";", "。", "，", "；"};

// Returns the length of the first of `words` that `text` holds at `pos`, or 0.
size_t word_length_at(std::string_view text, size_t pos, std::span<const std::string_view> words) {
  const std::string_view rest = text.substr(pos);
  for (const std::string_view word : words) {
    if (rest.starts_with(word)) return word.size();
  }
  return 0;
}

// Returns the length of the White_Space character that starts at `pos`, or 0. Every one of
// them is recognised by its whole UTF-8 sequence, so a byte inside another character never
// counts.
size_t white_space_length_at(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned b0 = byte(pos);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  const unsigned b1 = byte(pos + 1);
  if (b0 == 0xC2) return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  const unsigned b2 = byte(pos + 2);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  if (b0 == 0xE2) return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

size_t skip_white_space(std::string_view text, size_t pos) {
  for (size_t length; (length = white_space_length_at(text, pos)) != 0;) pos += length;
  return pos;
}

// Returns the credit within a matched line: trimmed, then cut before the first cut
// character and trimmed again.
std::string cut_credit(std::string_view line) {
  std::string_view credit = trim_white_space(line);
  for (size_t pos = 0; pos < credit.size(); ++pos) {
    if (word_length_at(credit, pos, kCuts) != 0) {
      credit = trim_white_space(credit.substr(0, pos));
      break;
    }
  }
  return std::string(credit);
}

}  // namespace

constinit const std::span<const std::string_view> kAuthorLabels = kAuthorLabelList;
constinit const std::span<const std::string_view> kNarratorLabels = kNarratorLabelList;

std::optional<std::string> find_credit(std::string_view text, std::span<const std::string_view> labels) {
  // A label can only start at a byte that starts one of them; the others are skipped
  // without comparing.
  std::array<bool, 256> label_starts{};
  bool ascii_starts = false;
  for (const std::string_view label : labels) {
    if (label.empty()) continue;
    label_starts[static_cast<unsigned char>(label.front())] = true;
    ascii_starts = ascii_starts || static_cast<unsigned char>(label.front()) < 0x80;
  }
  for (size_t start = 0; start < text.size(); ++start) {
    // Labels that start outside ASCII skip ASCII text eight bytes at a time.
    while (!ascii_starts && start + 8 <= text.size() && !has_high_byte(load_word(text.data() + start))) start += 8;
    if (start == text.size()) break;
    if (!label_starts[static_cast<unsigned char>(text[start])]) continue;
    const size_t label = word_length_at(text, start, labels);
    if (label == 0) continue;
    // White_Space holds no colon, so the blank run before the colon is taken whole.
    size_t pos = skip_white_space(text, start + label);
    const size_t colon = word_length_at(text, pos, kColons);
    if (colon == 0) continue;
    const size_t after_colon = pos + colon;
    pos = skip_white_space(text, after_colon);
    if (pos < text.size()) {
      // A character that is not White_Space, so not a line feed: the line runs from here.
      const size_t line_end = text.find('\n', pos);
      return cut_credit(text.substr(pos, line_end == std::string_view::npos ? line_end : line_end - pos));
    }
    // Only White_Space follows the colon. The line then is its last character other than a
    // line feed, which trims away; with none there, no later label can follow either.
    if (text.substr(after_colon).find_first_not_of('\n') != std::string_view::npos) return std::string();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vornelle
