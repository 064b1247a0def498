// Runs the code that examines bytes several at a time (the byte scans, the JSON writer's
// string escaping, the UTF-8 check, description cleaning and encoding repair) and prints what
// it makes of inputs that put the interesting bytes at every offset of a block. Built for this
// machine and for a big-endian one (s390x, run under qemu) by scripts/big-endian-check.sh,
// which requires both to print the same text. The self-checks fail on either machine.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_vectors.h"
#include "common/byte_words.h"
#include "common/utf8.h"
#include "extract/description_markup.h"
#include "extract/fix_encoding.h"
#include "lib/json_text.h"

namespace vornelle {
// common/text.cpp needs ICU, which no cross build has: both builds use this same ASCII trim,
// so the outputs can only differ by byte order.
std::string_view trim_white_space(std::string_view s) {
  const size_t begin = s.find_first_not_of(" \t\n\r");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\n\r") - begin + 1);
}
}  // namespace vornelle

namespace {

int failures = 0;

void check(bool ok, const char* what, size_t at) {
  if (ok) return;
  std::printf("FAILED: %s at %zu\n", what, at);
  ++failures;
}

std::vector<std::string> inputs() {
  std::vector<std::string> out = {
      "<p>A short   demonstration book.</p><p>作者：张三</p><p>演播：王五，李四</p>&amp;&nbsp;&lt;\t\t<br/>end",
      "\xC2\xA0non-breaking\xC2\xA0spaces and <b>bold</b>\n\n\n\nlines  and  doubled  spaces",
      "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7",  // GBK bytes
      "\xC3\x84\xC3\xA3\xC2\xBA\xC3\x83",          // GBK bytes read as Latin-1
  };
  for (const char special : {'"', '\\', '\x01', '\t', '&', '<', ' ', '\xC2'}) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text(40, 'a');
      text[at] = special;
      if (special == ' ' && at + 1 < text.size()) text[at + 1] = ' ';
      if (special == '\xC2' && at + 1 < text.size()) text[at + 1] = '\xA0';
      out.push_back(text);
    }
  }
  return out;
}

}  // namespace

int main() {
  using namespace vornelle;
  for (size_t first = 0; first <= kVectorSize; ++first) {
    std::string block(kVectorSize, 'a');
    if (first < kVectorSize) block[first] = 'x';
    if (first + 3 < kVectorSize) block[first + 3] = 'x';
    const ByteVector lanes = load_vector(block.data()) == 'x';
    check(first_lane(lanes) == first, "first_lane", first);
    check(first_lane_by_words(lanes) == first, "first_lane_by_words", first);
    check(first_lane_by_bytes(lanes) == first, "first_lane_by_bytes", first);
  }
  for (size_t at = 0; at < 8; ++at) {
    std::string word(8, 'a');
    word[at] = '\t';
    check(has_byte(load_word(word.data()), '\t') && has_byte_below(load_word(word.data()), 0x20), "has_byte", at);
    word[at] = '\xC2';
    check(has_high_byte(load_word(word.data())), "has_high_byte", at);
  }
  for (const std::string& text : inputs()) {
    const std::string valid = to_valid_utf8(text);
    std::printf("%d %s | %s | %s\n", is_valid_utf8(text) ? 1 : 0, write_json(Json(valid)).c_str(),
                write_json(Json(clean_description_markup(valid))).c_str(),
                write_json(Json(fix_encoding(valid))).c_str());
  }
  std::printf("%s %s %s\n", write_json(Json(1e16)).c_str(), write_json(Json(0.1)).c_str(),
              write_json(Json(-0.0)).c_str());
  return failures == 0 ? 0 : 1;
}
