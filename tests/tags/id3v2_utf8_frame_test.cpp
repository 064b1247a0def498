/*
 * Renders the same text through Utf8TextFrame and through TagLib's own text and comment frames,
 * and requires equal bytes and equal strings. TagLib's output is the reference, so no expected
 * bytes are spelled out.
 */
#include "tags/id3v2_utf8_frame.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <taglib/commentsframe.h>
#include <taglib/textidentificationframe.h>

namespace vornelle {
namespace {

struct TextCase {
  const char* name;
  std::string utf8;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Utf8TextFrameRender : public testing::TestWithParam<TextCase> {};

// The frame must put into the file exactly what TagLib's own frames put there.
TEST_P(Utf8TextFrameRender, RendersAsTagLibsFrames) {
  const std::string& utf8 = GetParam().utf8;
  const TagLib::String text(utf8, TagLib::String::UTF8);

  TagLib::ID3v2::TextIdentificationFrame taglib_text("TALB", TagLib::String::UTF8);
  taglib_text.setText(text);
  const std::unique_ptr<Utf8TextFrame> raw_text(Utf8TextFrame::text("TALB", utf8));
  EXPECT_EQ(raw_text->render(), taglib_text.render());
  EXPECT_EQ(raw_text->toString(), text);

  TagLib::ID3v2::CommentsFrame taglib_comment(TagLib::String::UTF8);
  // The language and the empty description must match what Utf8TextFrame::comment() writes, or the
  // rendered bytes would differ.
  taglib_comment.setLanguage("XXX");
  taglib_comment.setDescription(TagLib::String());
  taglib_comment.setText(text);
  const std::unique_ptr<Utf8TextFrame> raw_comment(Utf8TextFrame::comment(utf8));
  EXPECT_EQ(raw_comment->render(), taglib_comment.render());
  EXPECT_EQ(raw_comment->toString(), text);
}

// The non-ASCII text has UTF-8 sequences of two, three and four bytes. The long one has 3 << 20 =
// 3145728 bytes, above 2^21, so its frame size needs all four seven-bit bytes.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8TextFrameRender,
                         testing::Values(TextCase{"Ascii", "A title"}, TextCase{"Empty", ""},
                                         TextCase{"NonAscii", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                                         TextCase{"Long", std::string(3 << 20, 'x')}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
