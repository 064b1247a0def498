#include "extract/fix_encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace vornelle {
namespace {

using namespace std::literals;

// The text a Latin-1 reader makes of `bytes`: each byte becomes the character of its value.
std::string latin1(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | b >> 6));
      text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return text;
}

// The four gb18030 bytes of a four-byte pointer.
std::string four_bytes(uint32_t pointer) {
  std::string bytes(4, '\0');
  bytes[3] = static_cast<char>(0x30 + pointer % 10);
  pointer /= 10;
  bytes[2] = static_cast<char>(0x81 + pointer % 126);
  pointer /= 126;
  bytes[1] = static_cast<char>(0x30 + pointer % 10);
  bytes[0] = static_cast<char>(0x81 + pointer / 10);
  return bytes;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 0xF]);
  }
  return out;
}

struct RepairCase {
  std::string name;
  std::string input;
  std::string expected;  // the input itself when the text must come back unchanged
};

void PrintTo(const RepairCase& c, std::ostream* os) {
  *os << c.name << " [" << hex(c.input) << "]";
}

RepairCase unchanged(std::string name, std::string input) {
  std::string copy = input;
  return {std::move(name), std::move(input), std::move(copy)};
}

class FixEncodingCase : public testing::TestWithParam<RepairCase> {};

TEST_P(FixEncodingCase, Repairs) {
  const RepairCase& c = GetParam();
  EXPECT_EQ(hex(fix_encoding(c.input)), hex(c.expected));
}

const RepairCase kCases[] = {
    {"Empty", "", ""},
    unchanged("Ascii", "Chapter 01 - The Road\t(1999)"),
    {"GbkReadAsLatin1", "\u00D6\u00D0\u00CE\u00C4", "中文"},
    {"GbkMixedWithAscii", latin1("01 \xD6\xD0\xCE\xC4.mp3"), "01 中文.mp3"},
    {"GbkBetweenLongAsciiRuns", latin1("Chapter 01 of \xD6\xD0 the book, read by \xCE\xC4"),
     "Chapter 01 of 中 the book, read by 文"},
    unchanged("LongAsciiThenCharacterAboveFF", "Chapter 01 of the book \u00D6\u00D0 中文"),
    unchanged("TrailingLoneLeadByte", "abc\u00E9"),
    {"LatinPairThatIsGbk", "\u00E9t\u00E9", latin1("\xE9") + "t" + latin1("\xE9")},
    {"Byte80IsEuro", latin1("\x80"), "€"},
    unchanged("ByteFF", latin1("\xFF")),
    unchanged("ByteFFAfterGbk", latin1("\xD6\xD0\xFF")),
    {"A3A0IsIdeographicSpace", latin1("\xA3\xA0"), "\u3000"},
    {"A6D9IsVerticalComma", latin1("\xA6\xD9"), "\uFE10"},
    {"FEA0IsCjkRadical", latin1("\xFE\xA0"), "\u9FBB"},
    {"LastTwoBytePointer", latin1("\xFE\xFE"), "\uE4C5"},
    unchanged("AsciiSecondByte", latin1("\x81\x20z")),
    unchanged("SecondByte7F", latin1("\x81\x7F")),
    unchanged("SecondByteFF", latin1("\x81\xFF")),
    {"FourBytePointer0", latin1(four_bytes(0)), "\u0080"},
    {"FourBytePointer7457", latin1(four_bytes(7457)), "\uE7C7"},
    {"FourBytePointer39419", latin1(four_bytes(39419)), "\uFFFF"},
    unchanged("FourBytePointer39420", latin1(four_bytes(39420))),
    unchanged("FourBytePointer188999", latin1(four_bytes(188999))),
    {"FourBytePointer189000", latin1(four_bytes(189000)), "\U00010000"},
    {"FourBytePointer1237575", latin1(four_bytes(1237575)), "\U0010FFFF"},
    unchanged("FourBytePointer1237576", latin1(four_bytes(1237576))),
    unchanged("FourByteCutAfterThree", latin1("\x81\x30\x81")),
    unchanged("FourByteCutAfterTwo", latin1("\x81\x30")),
    unchanged("FourByteBadThird", latin1("\x81\x30\x30\x30")),
    unchanged("FourByteBadFourth", latin1("\x81\x30\x81\x81")),
    {"Utf8Bom", latin1("\xEF\xBB\xBF" "\xE4\xB8\xAD\xE6\x96\x87"), "中文"},
    {"Utf8BomAlone", latin1("\xEF\xBB\xBF"), ""},
    {"Utf8BomDroppedOnce", latin1("\xEF\xBB\xBF\xEF\xBB\xBF"), "\uFEFF"},
    unchanged("Utf8BomThenIllFormed", latin1("\xEF\xBB\xBF\xE4\xB8")),
    unchanged("Utf8BomThenSurrogate", latin1("\xEF\xBB\xBF\xED\xA0\x80")),
    {"Utf8WithoutBomIsGbk", latin1("\xC3\xA9"), "\u8305"},
    {"Utf16LeBom", latin1("\xFF\xFE\x2D\x4E\x87\x65"), "中文"},
    {"Utf16BeBom", latin1("\xFE\xFF\x4E\x2D\x65\x87"), "中文"},
    {"Utf16LeBomAlone", latin1("\xFF\xFE"), ""},
    {"Utf16BeBomAlone", latin1("\xFE\xFF"), ""},
    unchanged("Utf16LeOddLength", latin1("\xFF\xFE\x41\x00\x42"sv)),
    unchanged("Utf16BeOddLength", latin1("\xFE\xFF\x00"sv)),
    {"Utf16LeSurrogatePair", latin1("\xFF\xFE\x3D\xD8\x00\xDE"sv), "\U0001F600"},
    {"Utf16BeSurrogatePair", latin1("\xFE\xFF\xD8\x3D\xDE\x00"sv), "\U0001F600"},
    unchanged("Utf16LeLoneLeadSurrogateAtEnd", latin1("\xFF\xFE\x3D\xD8")),
    unchanged("Utf16LeLeadSurrogateThenLetter", latin1("\xFF\xFE\x3D\xD8\x41\x00"sv)),
    unchanged("Utf16BeLoneTrailSurrogate", latin1("\xFE\xFF\xDE\x00\x00\x41"sv)),
    unchanged("CharacterAboveFF", "\u00D6\u00D0\u00CE\u00C4 中文"),
    unchanged("ChineseStoredCorrectly", "中文"),
    unchanged("IllFormedUtf8", "\xC3"),
    unchanged("OverlongUtf8", "\xC1\x96\xC3\x90"),
};

INSTANTIATE_TEST_SUITE_P(FixEncoding, FixEncodingCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RepairCase>& info) {
                           return info.param.name;
                         });

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// ICU's gb18030 converter with errors fatal: the decoded text, or nullopt on any error.
class IcuGb18030 {
 public:
  IcuGb18030() {
    UErrorCode status = U_ZERO_ERROR;
    converter_.reset(ucnv_open("gb18030", &status));
    if (U_SUCCESS(status)) {
      ucnv_setToUCallBack(converter_.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr,
                          nullptr, &status);
    }
    ok_ = U_SUCCESS(status);
  }
  bool ok() const { return ok_; }

  std::optional<std::string> decode(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    UChar units[16];
    const int32_t length = ucnv_toUChars(converter_.get(), units, 16, bytes.data(),
                                         static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    char utf8[64];
    int32_t utf8_length = 0;
    u_strToUTF8(utf8, sizeof utf8, &utf8_length, units, length, &status);
    if (U_FAILURE(status)) return std::nullopt;
    return std::string(utf8, utf8_length);
  }

 private:
  std::unique_ptr<UConverter, ConverterCloser> converter_;
  bool ok_ = false;
};

// The two-byte sequences where the standard's gb18030 decoder and ICU 72's converter part
// ways: the standard maps A3A0 to U+3000 and, since its GB18030-2022 edition, 18 sequences to
// the vertical forms and CJK radicals that ICU still decodes to private-use code points.
// Beside these, ICU rejects the byte 80, which the standard reads as the euro sign.
const std::map<std::string, std::string>& known_differences_from_icu() {
  static const std::map<std::string, std::string> differences = {
      {"\xA3\xA0", "\u3000"}, {"\xA6\xD9", "\uFE10"},
      {"\xA6\xDA", "\uFE12"}, {"\xA6\xDB", "\uFE11"}, {"\xA6\xDC", "\uFE13"},
      {"\xA6\xDD", "\uFE14"}, {"\xA6\xDE", "\uFE15"}, {"\xA6\xDF", "\uFE16"},
      {"\xA6\xEC", "\uFE17"}, {"\xA6\xED", "\uFE18"}, {"\xA6\xF3", "\uFE19"},
      {"\xFE\x59", "\u9FB4"}, {"\xFE\x61", "\u9FB5"}, {"\xFE\x66", "\u9FB6"},
      {"\xFE\x67", "\u9FB7"}, {"\xFE\x6D", "\u9FB8"}, {"\xFE\x7E", "\u9FB9"},
      {"\xFE\x90", "\u9FBA"}, {"\xFE\xA0", "\u9FBB"},
  };
  return differences;
}

// What the standard decodes a buffer of one or two bytes to, from ICU corrected by the known
// differences; nullopt on an error. A byte-order mark with nothing after it decodes to the
// empty text.
class ReferenceDecoder {
 public:
  bool ok() const { return icu_.ok(); }

  std::optional<std::string> decode(const std::string& bytes) {
    if (bytes.empty()) return "";
    if (bytes == "\xFF\xFE" || bytes == "\xFE\xFF") return "";
    if (const auto known = known_differences_from_icu().find(bytes);
        known != known_differences_from_icu().end()) {
      return known->second;
    }
    // ICU rejects the byte 80 where the standard reads the euro sign: as the first byte, or
    // as the second after a byte that starts no sequence.
    const auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    if (b(0) == 0x80) return concatenate("\u20AC", decode(bytes.substr(1)));
    if (bytes.size() == 2 && b(1) == 0x80 && (b(0) < 0x81 || b(0) == 0xFF)) {
      return concatenate(decode(bytes.substr(0, 1)), "\u20AC");
    }
    return icu_.decode(bytes);
  }

 private:
  static std::optional<std::string> concatenate(std::optional<std::string> a,
                                                std::optional<std::string> b) {
    if (!a || !b) return std::nullopt;
    return *a + *b;
  }

  IcuGb18030 icu_;
};

// Collects the first few buffers whose Latin-1 text fix_encoding does not turn into the
// expected text (the text itself when the reference decoder errs).
class MismatchLog {
 public:
  void check(const std::string& bytes, const std::optional<std::string>& decoded) {
    const std::string expected = decoded.value_or(latin1(bytes));
    const std::string actual = fix_encoding(latin1(bytes));
    if (actual != expected && ++mismatches_ <= 20) {
      lines_ += hex(bytes) + ": got [" + hex(actual) + "], want [" + hex(expected) + "]\n";
    }
  }
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
  int mismatches_ = 0;
};

TEST(FixEncoding, EveryOneAndTwoByteBufferDecodesLikeTheStandard) {
  ReferenceDecoder reference;
  ASSERT_TRUE(reference.ok());
  MismatchLog log;
  for (int first = 0; first < 256; ++first) {
    const std::string one(1, static_cast<char>(first));
    log.check(one, reference.decode(one));
    for (int second = 0; second < 256; ++second) {
      const std::string two{static_cast<char>(first), static_cast<char>(second)};
      log.check(two, reference.decode(two));
    }
  }
  EXPECT_EQ(log.lines(), "");
}

// ICU and the standard agree on four-byte sequences, mapped or not. Every pointer of the
// table-driven range and of the edges of the supplementary range is checked; the arithmetic
// stretches between them are sampled.
TEST(FixEncoding, FourByteSequencesDecodeLikeTheStandard) {
  IcuGb18030 icu;
  ASSERT_TRUE(icu.ok());
  const auto near = [](uint32_t pointer, uint32_t edge) {
    return pointer + 2000 > edge && pointer < edge + 2000;
  };
  MismatchLog log;
  for (uint32_t pointer = 0; pointer < 126 * 10 * 126 * 10;) {
    const std::string bytes = four_bytes(pointer);
    log.check(bytes, icu.decode(bytes));
    const bool dense = pointer < 41000 || near(pointer, 189000) || near(pointer, 1237576);
    pointer += dense ? 1 : 61;
  }
  EXPECT_EQ(log.lines(), "");
}

}  // namespace
}  // namespace vornelle
