/*
 * Pins down the exact text the JSON writer produces and which texts the reader accepts. The writer
 * tests compare write_json and write_json_abridged with literal texts or with expectations built
 * from the input. The reader tests check parse_json_text against a table of accepted and refused
 * texts, then against nlohmann's parser on chosen and pseudo-random ones. Values from the two
 * readers are compared through write_json, so those checks lean on the writer being right.
 */
#include "lib/json_text.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace vornelle {
namespace {

TEST(WriteJson, Numbers) {
  // A whole double keeps its .0, so that reading the text back gives a float again and not an
  // integer.
  EXPECT_EQ(write_json(Json(1.0)), "1.0");
  EXPECT_EQ(write_json(Json(0.1)), "0.1");
  // 1e16 takes exponent form, with a sign after the e, while 1e15 is still written out in full.
  EXPECT_EQ(write_json(Json(1e16)), "1e+16");
  EXPECT_EQ(write_json(Json(1e15)), "1000000000000000.0");
  EXPECT_EQ(write_json(Json(1e-7)), "1e-7");
  EXPECT_EQ(write_json(Json(0.00000015)), "1.5e-7");
  // At the small end 0.00001 and 0.000012 stay plain decimals, but 0.000001 becomes 1e-6, without
  // the zero padding printf would give (1e-06).
  EXPECT_EQ(write_json(Json(0.00001)), "0.00001");
  EXPECT_EQ(write_json(Json(0.000001)), "1e-6");
  EXPECT_EQ(write_json(Json(0.000012)), "0.000012");
  EXPECT_EQ(write_json(Json(0.0000001234)), "1.234e-7");
  // Negative zero compares equal to zero, so a writer that looked for a sign with a comparison
  // would lose it.
  EXPECT_EQ(write_json(Json(-0.0)), "-0.0");
  EXPECT_EQ(write_json(Json(0.0)), "0.0");
  EXPECT_EQ(write_json(Json(3.0)), "3.0");
  EXPECT_EQ(write_json(Json(1500.0)), "1500.0");
  EXPECT_EQ(write_json(Json(12.5)), "12.5");
  EXPECT_EQ(write_json(Json(-2.5)), "-2.5");
  EXPECT_EQ(write_json(Json(123456789012345.6)), "123456789012345.6");
  EXPECT_EQ(write_json(Json(1.5e300)), "1.5e+300");
  // The smallest denormal and, below it, the largest finite double.
  EXPECT_EQ(write_json(Json(5e-324)), "5e-324");
  EXPECT_EQ(write_json(Json(1.7976931348623157e308)), "1.7976931348623157e+308");
  // JSON has no spelling for infinities or NaN, so they become null.
  EXPECT_EQ(write_json(Json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write_json(Json(-std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write_json(Json(std::nan(""))), "null");
  // Integers get no fraction. The 64-bit extremes are here because the largest unsigned value does
  // not fit int64_t, and negating the smallest signed one would overflow.
  EXPECT_EQ(write_json(Json(1048576)), "1048576");
  EXPECT_EQ(write_json(Json(-1)), "-1");
  EXPECT_EQ(write_json(Json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(write_json(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

TEST(WriteJson, Strings) {
  // The length is passed because the literal alone would end at the embedded NUL.
  EXPECT_EQ(write_json(Json(std::string("a\0b", 3))), R"("a\u0000b")");
  EXPECT_EQ(write_json(Json("\t\x1f")), R"("\t\u001f")");
  EXPECT_EQ(write_json(Json("\b\f\n\r")), R"("\b\f\n\r")");
  EXPECT_EQ(write_json(Json("\"\\")), R"("\"\\")");
  // JSON does not require escapes for the slash or DEL, so both pass through unchanged.
  EXPECT_EQ(write_json(Json("a/b\x7f")), "\"a/b\x7f\"");
  EXPECT_EQ(write_json(Json("中文é")), "\"中文é\"");
  EXPECT_EQ(write_json(Json("\x01\x1b")), R"("\u0001\u001b")");
  // Ill-formed UTF-8 from a handler never reaches the host as such.
  EXPECT_EQ(write_json(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

// Long texts are scanned a word at a time: an escape must be found at every offset.
TEST(WriteJson, EscapesAtEveryOffsetOfLongStrings) {
  const std::pair<char, std::string_view> escapes[] = {{'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'\n', "\\n"},
                                                       {'"', "\\\""},     {'\\', "\\\\"}};
  for (const auto& [raw, escaped] : escapes) {
    // In 20 bytes an eight-byte scan meets two whole words and a four-byte tail, so the escape
    // lands on every position of each.
    for (size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = raw;
      // A newline at offset 3 gives a quote, three letters, \n as two characters, sixteen letters
      // and a quote.
      const std::string expected = "\"" + text.substr(0, at) + std::string(escaped) + text.substr(at + 1) + "\"";
      EXPECT_EQ(write_json(Json(text)), expected) << "offset " << at;
    }
  }
}

// The escaping scan checks UTF-8 as it goes: an ill-formed byte met after escapes and
// multi-byte characters, at any offset, still gives the repaired text and its escapes once.
TEST(WriteJson, IllFormedUtf8AtEveryOffsetOfLongStrings) {
  // In turn: a byte that UTF-8 never uses, a lone continuation byte, a three-byte character cut
  // short and an encoded surrogate.
  for (const std::string_view ill_formed : {"\xff", "\x80", "\xE4\xB8", "\xED\xA0\x80"}) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text = "\"中\n" + std::string(40, 'a');
      // The character after the quote occupies bytes 1 to 3, so offsets 2 and 3 also split a
      // character that was valid.
      text.insert(at, ill_formed);
      // The expectation is made in two plain passes, repair and then escaping, to check what the
      // writer does in one.
      std::string expected = to_valid_utf8(text);
      // Each escape is two characters long and pos steps over both. A step of one would find the
      // quote inside the new escape and escape it again without end.
      for (size_t pos = 0; (pos = expected.find_first_of("\"\n", pos)) != std::string::npos; pos += 2) {
        expected.replace(pos, 1, expected[pos] == '"' ? "\\\"" : "\\n");
      }
      EXPECT_EQ(write_json(Json(text)), "\"" + expected + "\"") << "offset " << at;
    }
  }
}

TEST(WriteJsonAbridged, ShortensOnlyLongKeysAndStrings) {
  Json value = Json::object();
  // Exactly at the limit of 16 used below, so it stays whole.
  value["short"] = std::string(16, 's');
  // 300 letters and one two-byte letter make 302: the size in the marker counts bytes, not
  // characters.
  value["long"] = std::string(300, 'l') + "\xC3\xA9";
  // A key past the limit, and a string one byte past it inside an array: keys and nested values
  // are shortened too.
  value[std::string(20, 'k')] = Json::array({std::string(17, 'x'), 5});
  // No string here reaches 1000 bytes, so the abridged text must equal the full one.
  EXPECT_EQ(write_json_abridged(value, 1000), write_json(value));
  EXPECT_EQ(write_json_abridged(value, 16),
            "{\"kkkkkkkkkkkkkkkk\xE2\x80\xA6 [20 bytes]\":[\"xxxxxxxxxxxxxxxx\xE2\x80\xA6 [17 bytes]\",5],"
            "\"long\":\"llllllllllllllll\xE2\x80\xA6 [302 bytes]\",\"short\":\"ssssssssssssssss\"}");
}

TEST(WriteJsonAbridged, CutsBeforeACharacterAndKeepsEscapes) {
  // 255 quotes, then a two-byte letter across the cut after 256 bytes.
  const Json value = std::string(255, '"') + "\xC3\xA9" + std::string(1000, 'z');
  std::string escaped_quotes;
  for (int i = 0; i < 255; ++i) escaped_quotes += "\\\"";
  // The value has 255 + 2 + 1000 = 1257 bytes, which is over the limit of 1024. The cut at 256
  // would split the two-byte letter, so it moves back to 255. The backslashes added by escaping
  // count neither towards the cut nor towards the size shown.
  EXPECT_EQ(write_json_abridged(value, 1024), "\"" + escaped_quotes + "\xE2\x80\xA6 [1257 bytes]\"");
}

TEST(WriteJson, ContainersAreCompactAndSorted) {
  Json object;
  object["b"] = 1;
  object["a"] = Json::array({true, false, nullptr});
  object["B"] = "x";
  object["ab"] = Json::object();
  object["é"] = 2;
  // Keys sort by byte value, not by alphabet: B (0x42) comes before a (0x61), a before the longer
  // ab, and é, which starts with 0xC3, after the ASCII keys.
  EXPECT_EQ(write_json(object), R"({"B":"x","a":[true,false,null],"ab":{},"b":1,"é":2})");
  EXPECT_EQ(write_json(Json::array()), "[]");
  EXPECT_EQ(write_json(Json::object()), "{}");
}

// A text and whether it must parse; shared by the table suite and the one that compares with
// nlohmann.
struct ParseCase {
  const char* name;
  std::string text;
  bool parses;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseJsonText : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseJsonText, AcceptsOrRejects) {
  EXPECT_EQ(parse_json_text(GetParam().text).has_value(), GetParam().parses);
}

// nested(2) is [[]], so the depth equals the number of arrays.
std::string nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }
// nested_objects(2) is {"a":{"a":1}}; the innermost 1 is a scalar and adds no level.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

// Only space, tab, carriage return and line feed count as white space; a form feed, no-break space
// or byte order mark before the value refuses the text. Arrays and objects have the same depth
// limit, 127 levels. 1e400 follows the grammar but is refused because no finite double can hold
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJsonText,
    testing::Values(ParseCase{"Object", "{}", true}, ParseCase{"Null", "null", true},
                    ParseCase{"EmptyArray", "[]", true}, ParseCase{"Number", "42", true},
                    ParseCase{"String", "\"x\"", true}, ParseCase{"SurroundingWhiteSpace", " \t\r\n{} \t\r\n", true},
                    ParseCase{"Empty", "", false}, ParseCase{"WhiteSpaceOnly", " \t\n", false},
                    ParseCase{"TrailingLetter", "{} x", false}, ParseCase{"TwoValues", "{}{}", false},
                    ParseCase{"OpenBrace", "{", false}, ParseCase{"FormFeed", "\f{}", false},
                    ParseCase{"NoBreakSpace", "\xC2\xA0{}", false}, ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false},
                    ParseCase{"Depth127", nested(127), true}, ParseCase{"Depth128", nested(128), false},
                    ParseCase{"ObjectDepth127", nested_objects(127), true},
                    ParseCase{"ObjectDepth128", nested_objects(128), false},
                    ParseCase{"TrailingComma", "[1,]", false}, ParseCase{"SingleQuotes", "{'a':1}", false},
                    ParseCase{"LeadingZero", "01", false}, ParseCase{"Comment", "{} // x", false},
                    ParseCase{"HugeExponent", "1e400", false}, ParseCase{"NaN", "NaN", false},
                    ParseCase{"RawControlInString", "\"a\tb\"", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader against nlohmann's own parser, which the project used before: every text is
// accepted or refused alike and reads as the same value (JSON text and value types).
class ParseJsonTextAgainstNlohmann : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseJsonTextAgainstNlohmann, ReadsAsNlohmannDoes) {
  const std::string& text = GetParam().text;
  // With exceptions off, nlohmann reports a bad text by returning a discarded value.
  const Json reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const std::optional<Json> value = parse_json_text(text);
  ASSERT_EQ(value.has_value(), !reference.is_discarded());
  // The row's own expectation is checked as well, so two readers agreeing on the wrong answer
  // still fail.
  EXPECT_EQ(GetParam().parses, value.has_value());
  if (!value) return;
  EXPECT_EQ(write_json(*value), write_json(reference));
  EXPECT_EQ(value->type(), reference.type());
  // Signed and unsigned integers can print alike, so the text comparison misses a wrong type. The
  // number rows wrap their value in an array, which is why the first element's type is compared.
  if (value->is_array() && !value->empty()) EXPECT_EQ(value->front().type(), reference.front().type());
}

// The range rows judge the whole number, not its exponent: 0.001e310 is 1e307 and fits, while
// 0.001e312 is 1e309 and is refused. Numbers too small for a double are accepted. A surrogate
// escape is accepted only as a high half directly followed by a low half.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJsonTextAgainstNlohmann,
    testing::Values(
        ParseCase{"SimpleEscapes", R"(["\"\\\/\b\f\n\r\t"])", true},
        ParseCase{"UnicodeEscapes", R"(["\u00e9\u00C9\u20AC\u0000x"])", true},
        ParseCase{"SurrogatePair", R"(["\uD83D\uDE00"])", true},
        ParseCase{"LoneHighSurrogate", R"(["\uD83Dx"])", false},
        ParseCase{"HighThenNonLow", R"(["\uD83D\u0041"])", false},
        ParseCase{"LoneLowSurrogate", R"(["\uDE00"])", false},
        ParseCase{"ShortUnicodeEscape", R"(["\u12"])", false},
        ParseCase{"UnknownEscape", R"(["\x"])", false},
        ParseCase{"EscapeBeforeEnd", "[\"\\", false},
        ParseCase{"UnterminatedString", "[\"abc", false},
        ParseCase{"RawNonAscii", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 long enough to span vectors\"]", true},
        ParseCase{"IllFormedUtf8", "[\"abcdefghijklmnopqrstuvwxyz\xC3\"]", false},
        ParseCase{"EncodedSurrogate", "[\"\xED\xA0\x80\"]", false},
        ParseCase{"RawDelete", "[\"\x7F\"]", true},
        ParseCase{"NegativeZero", "[-0]", true}, ParseCase{"NegativeZeroDouble", "[-0.0]", true},
        ParseCase{"Exponents", "[1E+2,1e-2,1.5e3,2E0]", true},
        ParseCase{"Underflow", "[1e-400]", true}, ParseCase{"NegativeUnderflow", "[-1e-400]", true},
        ParseCase{"FractionUnderflow", "[0.0000001e-330]", true},
        ParseCase{"FractionOverflow", "[0.001e312]", false}, ParseCase{"FractionWithinRange", "[0.001e310]", true}, ParseCase{"Overflow", "[-1e309]", false},
        ParseCase{"HugeExponentDigits", "[1e99999999999999999999999]", false},
        ParseCase{"TinyExponentDigits", "[1e-99999999999999999999999]", true},
        ParseCase{"Denormal", "[5e-324]", true}, ParseCase{"MaxDouble", "[1.7976931348623157e308]", true},
        ParseCase{"MaxUnsigned", "[18446744073709551615]", true},
        ParseCase{"PastUnsigned", "[18446744073709551616]", true},
        ParseCase{"MinSigned", "[-9223372036854775808]", true},
        ParseCase{"PastSigned", "[-9223372036854775809]", true},
        ParseCase{"PlusSign", "[+1]", false}, ParseCase{"BarePoint", "[1.]", false},
        ParseCase{"LeadingPoint", "[.5]", false}, ParseCase{"BareExponent", "[1e]", false},
        ParseCase{"BareMinus", "[-]", false}, ParseCase{"LeadingZeroInArray", "[01]", false},
        ParseCase{"Literals", "[true,false,null]", true}, ParseCase{"CutLiteral", "[tru]", false},
        ParseCase{"LiteralWithTail", "[truex]", false}, ParseCase{"MissingComma", "[1 2]", false},
        ParseCase{"MissingColon", R"({"a" 1})", false}, ParseCase{"MissingValue", R"({"a":})", false},
        ParseCase{"NumberKey", R"({1:2})", false}, ParseCase{"TrailingObjectComma", R"({"a":1,})", false},
        ParseCase{"SpacedMembers", " { \"b\" : [ 1 , { } ] , \"a\" : \"x\" } ", true},
        ParseCase{"UnclosedArray", "[1,2", false}, ParseCase{"CloseMismatch", "[1}", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts pieced together from JSON fragments, valid and not, read alike by both readers.
TEST(ParseJsonTextAgainstNlohmannRandom, PiecedTexts) {
  static const char* const kPieces[] = {
      "{", "}", "[", "]", ",", ":", " ", "\t", "\n", "\"", "\"a\"", "\"k\":", "1", "-", "0", "01", "1.5", "1e5",
      "-0.0", "2E-3", "1e400", "1e-400", "18446744073709551616", "-9223372036854775809", ".", "e", "+",
      "true", "fals", "null", "\\", "\\\"", "\\u00e9", "\\uD83D\\uDE00", "\\uDE00", "\\n", "\\x", "\xC3\xA9",
      "\xC3", "\xED\xA0\x80", "\x01", "\x7F", "\"\xE2\x82\xAC\"", "\"\\u0000\""};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    // The lowest bits of such a generator repeat after few steps, so the low eight are dropped.
    return state >> 8;
  };
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(next() % 12);
    for (int i = 0; i < count; ++i) text += kPieces[next() % (sizeof kPieces / sizeof *kPieces)];
    const Json reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const std::optional<Json> value = parse_json_text(text);
    ASSERT_EQ(value.has_value(), !reference.is_discarded()) << text;
    if (!value) continue;
    ++accepted;
    ASSERT_EQ(write_json(*value), write_json(reference)) << text;
  }
  // Guards against an empty comparison: if nearly every text were refused, the value check above
  // would hardly run.
  EXPECT_GT(accepted, 500);
}

TEST(ParseJsonTextNumbers, IntegersAndDoubles) {
  // One past either 64-bit limit turns into a double instead of being refused, as the next lines
  // show.
  EXPECT_TRUE(parse_json_text("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse_json_text("-9223372036854775808")->is_number_integer());
  EXPECT_TRUE(parse_json_text("18446744073709551616")->is_number_float());
  EXPECT_TRUE(parse_json_text("-9223372036854775809")->is_number_float());
  EXPECT_TRUE(parse_json_text("1.0")->is_number_float());
  EXPECT_TRUE(parse_json_text("1e2")->is_number_float());
  // An integer zero has no sign, so this text must be read as a double to survive.
  EXPECT_EQ(write_json(*parse_json_text("-0.0")), "-0.0");
}

TEST(ParseJsonTextObjects, LastDuplicateWinsAndKeysSort) {
  const auto value = parse_json_text(R"({"file_path":"a","z":1,"file_path":"b","A":2})");
  // Stops here on failure, because the next line dereferences the value.
  ASSERT_TRUE(value);
  EXPECT_EQ(write_json(*value), R"({"A":2,"file_path":"b","z":1})");
}

}  // namespace
}  // namespace vornelle
