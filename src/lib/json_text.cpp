#include "lib/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/byte_vectors.h"
#include "common/utf8.h"

namespace vornelle {
namespace {

// The bytes of an abridged string that are shown.
constexpr size_t kShownPrefix = 256;

// The length of the text write_json makes of `value` when no byte needs an escape. With an
// eighth more for escapes, the room reserved once holds the usual text, which then is not
// copied while it grows.
size_t plain_text_size(const Json& value, size_t longest) {
  switch (value.type()) {
    case Json::value_t::string: return std::min(value.get_ref<const std::string&>().size(), longest) + 2;
    case Json::value_t::array: {
      size_t size = 2;
      for (const auto& element : value) size += plain_text_size(element, longest) + 1;
      return size;
    }
    case Json::value_t::object: {
      size_t size = 2;
      for (const auto& [key, member] : value.items()) size += std::min(key.size(), longest) + 4 + plain_text_size(member, longest);
      return size;
    }
    default: return 24;
  }
}

// The letter of the two-character escape of a byte that needs one, or 0 for \u00XX.
char escape_letter(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

// Appends the text quoted and escaped, and returns true, when it is well-formed UTF-8;
// returns false on the first ill-formed sequence, having appended part of it.
bool append_escaped_utf8(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no escape are appended a run at a time.
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII other than the quote and backslash is passed over sixteen bytes at a
    // time, up to the first byte that is anything else.
    if (i + kVectorSize <= s.size()) {
      const ByteVector bytes = load_vector(s.data() + i);
      const ByteVector from_space = bytes - ' ';
      const size_t skip = first_lane((from_space >= 0x60) | (bytes == '"') | (bytes == '\\'));
      i += skip;
      if (skip == kVectorSize) continue;
    }
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const size_t length = utf8_sequence_length(s, i);
      if (length == 0) return false;
      i += length;
      continue;
    }
    if (u >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s, run, i - run);
    run = ++i;
    if (const char letter = escape_letter(c); letter != 0) {
      const char escape[2] = {'\\', letter};
      out.append(escape, 2);
    } else {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
      out.append(escape, 6);
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
  return true;
}

void append_json_string(std::string& out, std::string_view raw) {
  // Texts normally arrive as UTF-8 already, which the escaping scan checks as it goes;
  // anything else is repaired so that the result text is always valid UTF-8.
  const size_t start = out.size();
  if (append_escaped_utf8(out, raw)) return;
  out.resize(start);
  append_escaped_utf8(out, to_valid_utf8(raw));
}

// Appends the string, or, when it is longer than `longest` bytes, at most its first kShownPrefix
// bytes (cut before a character) and a note of its length, inside the quotes.
void append_json_string(std::string& out, std::string_view raw, size_t longest) {
  if (raw.size() <= longest) return append_json_string(out, raw);
  size_t cut = std::min(kShownPrefix, longest);  // below raw.size()
  while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;
  append_json_string(out, raw.substr(0, cut));
  out.pop_back();
  out += "\xE2\x80\xA6 [";  // U+2026, the ellipsis
  out += std::to_string(raw.size());
  out += " bytes]\"";
}

void append_value(std::string& out, const Json& value, size_t longest) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      append_json_double(out, value.get<double>());
      break;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>(), longest);
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, element, longest);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      // The object is a std::map keyed by std::string, whose ordering compares bytes as
      // unsigned char: exactly the byte order of the keys.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key, longest);
        out.push_back(':');
        append_value(out, member, longest);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
      throw std::logic_error("binary values have no JSON text");
  }
}

}  // namespace

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) throw std::runtime_error("double formatting failed");
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (negative) out.push_back('-');
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

std::string write_json_abridged(const Json& value, size_t longest) {
  std::string out;
  const size_t plain = plain_text_size(value, longest);
  out.reserve(plain + plain / 8);
  append_value(out, value, longest);
  return out;
}

std::string write_json(const Json& value) { return write_json_abridged(value, std::string::npos); }

}  // namespace vornelle
