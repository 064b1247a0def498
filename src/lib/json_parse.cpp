// The JSON reader of parameter texts (and of ffprobe's reports). Each string is decoded once,
// straight into a buffer sized from its extent in the text, and moved into its place: a
// parameter of hundreds of megabytes costs its own size and no more while it is parsed.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/byte_vectors.h"
#include "common/utf8.h"
#include "lib/json_text.h"

namespace vornelle {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The decimal exponent of the first significant digit of a number token (digits, an optional
// fraction and exponent), saturated far outside the range of doubles.
long long decimal_exponent(std::string_view token) {
  size_t i = token.front() == '-' ? 1 : 0;
  long long position = 0;
  bool significant = false;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0') significant = true;
    if (significant) ++position;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!significant) {
      for (; i < token.size() && token[i] == '0'; ++i) --position;
    }
    while (i < token.size() && is_digit(token[i])) ++i;
  }
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '-' || token[i] == '+') ++i;
    for (; i < token.size(); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  return exponent + position;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Json> parse() {
    Json value;
    skip_space();
    if (!parse_value(value)) return std::nullopt;
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }

  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool parse_value(Json& out) {
    if (!more()) return false;
    switch (peek()) {
      case '{': return parse_object(out);
      case '[': return parse_array(out);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return parse_number(out);
    }
  }

  // Opens a container; false when it would be nested deeper than allowed.
  bool enter() {
    ++at_;
    return ++depth_ <= kMaxJsonDepth;
  }

  bool parse_object(Json& out) {
    if (!enter()) return false;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_space();
    if (more() && peek() == '}') {
      ++at_;
      --depth_;
      return true;
    }
    while (true) {
      skip_space();
      std::string key;
      if (!more() || peek() != '"' || !parse_string(key)) return false;
      skip_space();
      if (!more() || peek() != ':') return false;
      ++at_;
      skip_space();
      Json member;
      if (!parse_value(member)) return false;
      members.insert_or_assign(std::move(key), std::move(member));
      skip_space();
      if (!more()) return false;
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != '}') return false;
      ++at_;
      --depth_;
      return true;
    }
  }

  bool parse_array(Json& out) {
    if (!enter()) return false;
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skip_space();
    if (more() && peek() == ']') {
      ++at_;
      --depth_;
      return true;
    }
    while (true) {
      skip_space();
      Json element;
      if (!parse_value(element)) return false;
      elements.push_back(std::move(element));
      skip_space();
      if (!more()) return false;
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != ']') return false;
      ++at_;
      --depth_;
      return true;
    }
  }

  // The offset of the first byte from `from` on that is a quote, a backslash, a control
  // character or beyond ASCII, or the end of the text.
  size_t next_special(size_t from) const {
    size_t i = from;
    while (i + kVectorSize <= text_.size()) {
      const ByteVector bytes = load_vector(text_.data() + i);
      const ByteVector from_space = bytes - ' ';
      const size_t skip = first_lane((from_space >= 0x60) | (bytes == '"') | (bytes == '\\'));
      i += skip;
      if (skip < kVectorSize) return i;
    }
    for (; i < text_.size(); ++i) {
      const auto u = static_cast<unsigned char>(text_[i]);
      if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') return i;
    }
    return i;
  }

  // The offset of the quote that closes the string whose content starts at `from`, or npos.
  size_t closing_quote(size_t from) const {
    for (size_t i = next_special(from); i < text_.size(); i = next_special(i)) {
      if (text_[i] == '"') return i;
      i += text_[i] == '\\' ? 2 : 1;
    }
    return std::string_view::npos;
  }

  bool parse_string(std::string& out) {
    const size_t start = at_ + 1;
    const size_t end = closing_quote(start);
    if (end == std::string_view::npos) return false;
    // Escapes only ever shrink: the raw extent bounds the decoded length.
    out.reserve(end - start);
    size_t i = start;
    while (i < end) {
      const size_t special = std::min(next_special(i), end);
      out.append(text_, i, special - i);
      i = special;
      if (i == end) break;
      const auto u = static_cast<unsigned char>(text_[i]);
      if (u < 0x20) return false;
      if (u >= 0x80) {
        const size_t length = utf8_sequence_length(text_.substr(0, end), i);
        if (length == 0) return false;
        out.append(text_, i, length);
        i += length;
        continue;
      }
      // A backslash: the quote and the backslash itself never stop here but at `end`.
      if (!parse_escape(i, end, out)) return false;
    }
    at_ = end + 1;
    return true;
  }

  // Decodes the escape at `i` (a backslash) and moves `i` past it.
  bool parse_escape(size_t& i, size_t end, std::string& out) {
    if (i + 1 >= end) return false;
    const char letter = text_[i + 1];
    i += 2;
    switch (letter) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    const auto unit = [&](size_t& at) -> int {
      if (at + 4 > end) return -1;
      int value = 0;
      for (size_t k = 0; k < 4; ++k) {
        const int digit = hex_value(text_[at + k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
      }
      at += 4;
      return value;
    };
    const int first = unit(i);
    if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return false;
    uint32_t code_point = static_cast<uint32_t>(first);
    if (first >= 0xD800 && first <= 0xDBFF) {
      // A high surrogate must be followed by the escape of a low one.
      if (i + 2 > end || text_[i] != '\\' || text_[i + 1] != 'u') return false;
      i += 2;
      const int second = unit(i);
      if (second < 0xDC00 || second > 0xDFFF) return false;
      code_point = 0x10000 + ((static_cast<uint32_t>(first) - 0xD800) << 10) + (static_cast<uint32_t>(second) - 0xDC00);
    }
    append_utf8(out, code_point);
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?: an integer when it has neither fraction
  // nor exponent and fits 64 bits (unsigned, or signed when negative), else a double.
  bool parse_number(Json& out) {
    const size_t start = at_;
    if (more() && peek() == '-') ++at_;
    if (!more() || !is_digit(peek())) return false;
    if (peek() == '0') {
      ++at_;
    } else {
      while (more() && is_digit(peek())) ++at_;
    }
    bool integral = true;
    if (more() && peek() == '.') {
      integral = false;
      ++at_;
      if (!more() || !is_digit(peek())) return false;
      while (more() && is_digit(peek())) ++at_;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++at_;
      if (more() && (peek() == '+' || peek() == '-')) ++at_;
      if (!more() || !is_digit(peek())) return false;
      while (more() && is_digit(peek())) ++at_;
    }
    const std::string_view token = text_.substr(start, at_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (integral) {
      if (token.front() == '-') {
        int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          out = value;
          return true;
        }
      } else {
        uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          out = value;
          return true;
        }
      }
    }
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc::result_out_of_range) {
      // Too large for a double is refused; too small reads as zero of its sign.
      if (decimal_exponent(token) > 0) return false;
      value = token.front() == '-' ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != last) {
      return false;
    }
    out = value;
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<Json> parse_json_text(std::string_view text) { return Parser(text).parse(); }

}  // namespace vornelle
