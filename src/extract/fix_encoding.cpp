#include "extract/fix_encoding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/byte_vectors.h"
#include "extract/gb18030_index.h"
#include "common/utf8.h"

namespace vornelle {
namespace {

using Bytes = std::string_view;

constexpr char32_t kEuroSign = 0x20AC;

// No decoder here writes more than three bytes of UTF-8 per input byte: the byte 80 becomes
// U+20AC, a two-byte sequence or UTF-16 code unit at most a three-byte character.
constexpr size_t kMaxOutputPerByte = 3;

// Writes UTF-8 into a buffer sized in advance.
class Utf8Writer {
 public:
  explicit Utf8Writer(char* out) : out_(out) {}

  void put(char32_t c) {
    if (c < 0x80) {
      *out_++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *out_++ = static_cast<char>(0xC0 | (c >> 6));
      *out_++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out_++ = static_cast<char>(0xE0 | (c >> 12));
      *out_++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out_++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out_++ = static_cast<char>(0xF0 | (c >> 18));
      *out_++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out_++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out_++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  void put_bytes(Bytes bytes) {
    std::memcpy(out_, bytes.data(), bytes.size());
    out_ += bytes.size();
  }
  char* end() const { return out_; }

 private:
  char* out_;
};

uint8_t byte_at(Bytes bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

bool in_range(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// Code point of a four-byte gb18030 pointer, or nullopt where the standard maps none.
std::optional<char32_t> gb18030_ranges_code_point(uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer == 7457) return 0xE7C7;
  if (pointer >= 189000) return pointer - 189000 + 0x10000;
  const auto after = std::upper_bound(
      kGb18030Ranges.begin(), kGb18030Ranges.end(), pointer,
      [](uint32_t p, const Gb18030Range& range) { return p < range.pointer; });
  const Gb18030Range& run = *(after - 1);  // the first run starts at pointer 0
  return run.code_point + (pointer - run.pointer);
}

// The gb18030 decoder in fatal mode. A fatal decode ends at its first error, so the
// standard's rule of handing an ASCII (or a four-byte sequence's) byte back to the input
// after an error never changes the outcome and has no counterpart here.
bool decode_gb18030(Bytes bytes, Utf8Writer& out) {
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t first = byte_at(bytes, i);
    if (first < 0x80) {
      out.put(first);
      ++i;
      continue;
    }
    if (first == 0x80) {
      out.put(kEuroSign);
      ++i;
      continue;
    }
    if (first == 0xFF || i + 1 == bytes.size()) return false;
    const uint8_t second = byte_at(bytes, i + 1);
    if (in_range(second, 0x30, 0x39)) {
      if (i + 3 >= bytes.size()) return false;
      const uint8_t third = byte_at(bytes, i + 2);
      const uint8_t fourth = byte_at(bytes, i + 3);
      if (!in_range(third, 0x81, 0xFE) || !in_range(fourth, 0x30, 0x39)) return false;
      const uint32_t pointer = (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) +
                               (third - 0x81) * 10 + (fourth - 0x30);
      const std::optional<char32_t> code_point = gb18030_ranges_code_point(pointer);
      if (!code_point) return false;
      out.put(*code_point);
      i += 4;
      continue;
    }
    if (!in_range(second, 0x40, 0x7E) && !in_range(second, 0x80, 0xFE)) return false;
    const uint32_t offset = second < 0x7F ? 0x40 : 0x41;
    // Every pointer a lead 81..FE and such a trail byte form has a code point.
    out.put(kGb18030Index[(first - 0x81) * 190 + (second - offset)]);
    i += 2;
  }
  return true;
}

enum class Endian { kLittle, kBig };

// The UTF-16 decoder in fatal mode: a lone surrogate or an odd byte at the end is an error.
bool decode_utf16(Bytes bytes, Endian endian, Utf8Writer& out) {
  if (bytes.size() % 2 != 0) return false;
  const auto unit_at = [&](size_t i) -> char32_t {
    const uint8_t a = byte_at(bytes, i), b = byte_at(bytes, i + 1);
    return endian == Endian::kLittle ? (b << 8 | a) : (a << 8 | b);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = unit_at(i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 2 == bytes.size()) return false;
      const char32_t trail = unit_at(i + 2);
      if (trail < 0xDC00 || trail > 0xDFFF) return false;
      out.put(0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
      i += 2;
      continue;
    }
    out.put(unit);
  }
  return true;
}

// The UTF-8 decoder in fatal mode gives back its input whenever it succeeds.
bool decode_utf8(Bytes bytes, Utf8Writer& out) {
  if (!is_valid_utf8(bytes)) return false;
  out.put_bytes(bytes);
  return true;
}

// Decodes like the standard's "decode" with gb18030 as the fallback encoding and errors
// fatal: a byte-order mark picks UTF-8 or UTF-16 and is dropped.
bool decode_with_bom_sniffing(Bytes bytes, Utf8Writer& out) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3), out);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), Endian::kLittle, out);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), Endian::kBig, out);
  return decode_gb18030(bytes, out);
}

struct Latin1Census {
  bool latin1 = true;     // well-formed, and every character at most U+00FF
  bool ascii = true;      // every character below U+0080
  size_t characters = 0;  // the byte count of the Latin-1 buffer
};

// Characters up to U+00FF are the single bytes 00..7F and the pairs C2/C3 + 80..BF; any
// other lead byte starts a character above U+00FF or an ill-formed sequence.
Latin1Census take_latin1_census(std::string_view utf8) {
  Latin1Census census;
  for (size_t i = 0; i < utf8.size();) {
    // ASCII runs, the usual case, are counted sixteen bytes at a time, up to the first
    // other byte.
    if (i + kVectorSize <= utf8.size()) {
      const size_t ascii = first_lane(load_vector(utf8.data() + i) >= 0x80);
      i += ascii;
      census.characters += ascii;
      if (ascii == kVectorSize) continue;
    }
    ++census.characters;
    const uint8_t b = byte_at(utf8, i);
    if (b < 0x80) {
      ++i;
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size() &&
               (byte_at(utf8, i + 1) & 0xC0) == 0x80) {
      census.ascii = false;
      i += 2;
    } else {
      census.latin1 = false;
      return census;
    }
  }
  return census;
}

std::string latin1_bytes(std::string_view utf8, size_t count) {
  std::string bytes;
  bytes.resize_and_overwrite(count, [utf8](char* out, size_t) {
    char* start = out;
    for (size_t i = 0; i < utf8.size(); ++i) {
      const uint8_t b = byte_at(utf8, i);
      if (b < 0x80) {
        *out++ = static_cast<char>(b);
      } else {
        *out++ = static_cast<char>((b & 0x1F) << 6 | (byte_at(utf8, ++i) & 0x3F));
      }
    }
    return static_cast<size_t>(out - start);
  });
  return bytes;
}

}  // namespace

std::string fix_encoding(std::string_view utf8_text) {
  const Latin1Census census = take_latin1_census(utf8_text);
  // ASCII bytes carry no byte-order mark and gb18030 decodes them to themselves.
  if (!census.latin1 || census.ascii) return std::string(utf8_text);
  const std::string bytes = latin1_bytes(utf8_text, census.characters);
  // The input takes at most two bytes per character, so the buffer sized for the decoded
  // text also holds the input when the decode fails.
  std::string result;
  result.resize_and_overwrite(bytes.size() * kMaxOutputPerByte, [&](char* out, size_t) {
    Utf8Writer writer(out);
    if (!decode_with_bom_sniffing(bytes, writer)) {
      writer = Utf8Writer(out);
      writer.put_bytes(utf8_text);
    }
    return static_cast<size_t>(writer.end() - out);
  });
  return result;
}

}  // namespace vornelle
