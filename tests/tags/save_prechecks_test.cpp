/*
 * Feeds hand-built MP4 and ID3v2 bytes to the checks made before a save and pins which content
 * they turn down, and for MP4 with which message. The builders nest: atom and frame take the
 * output of other calls as their body and work out correct lengths, so a case can be wrong in one
 * chosen place. ID3v2 cases run over three kinds of stream, which must all give the same answer.
 */
#include "tags/save_prechecks.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <taglib/tbytevectorstream.h>

#include "support/test_support.h"
#include "tags/budget_stream.h"
#include "tags/fd_stream.h"

namespace vornelle::test {
namespace {

// Builds a big-endian 32-bit size, a four-character name and the body. The size counts its own
// eight header bytes: atom("ftyp", "M4A ") is 12 bytes long and starts with 00 00 00 0C.
std::string atom(const std::string& name, const std::string& body) {
  const size_t size = body.size() + 8;
  std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                  static_cast<char>(size)};
  return out + name + body;
}

// Returns nullopt when nothing stands against the save, otherwise the reason. The content goes
// through a real file because FdStream opens a path.
std::optional<std::string> check_mp4(const std::string& content) {
  TempDir dir;
  write_file(dir / "a.m4a", content);
  FdStream stream((dir / "a.m4a").string());
  return check_before_save(ContainerKind::Mp4, stream);
}

TEST(SavePrechecks, Mp4AtomTree) {
  // The body is four bytes of version and flags, a four-byte entry count and four bytes per
  // offset. One entry needs 8 + 4 = 12 bytes, which fits; the nine claimed below would need 44.
  // The explicit length 12 keeps the zero bytes, at which a plain literal would end.
  const std::string stco_ok = atom("stco", std::string("\0\0\0\0\0\0\0\1\0\0\0\x10", 12));
  const std::string stco_long = atom("stco", std::string("\0\0\0\0\0\0\0\x09\0\0\0\x10", 12));
  const std::string good = atom("ftyp", "M4A ") + atom("moov", atom("trak", atom("mdia", atom("minf", atom("stbl", stco_ok)))));
  EXPECT_EQ(check_mp4(good), std::nullopt);
  EXPECT_EQ(check_mp4(atom("ftyp", "M4A ") + atom("moov", atom("trak", atom("mdia", atom("minf", atom("stbl", stco_long)))))),
            "An MP4 sample offset table claims more entries than its atom holds");
  std::string overlong = good;
  // ftyp fills bytes 0 to 11, so bytes 12 to 15 are the size of moov and byte 15 its lowest part.
  // It goes from 60 to 61, without a carry.
  overlong[12 + 3] = static_cast<char>(overlong[12 + 3] + 1);  // moov one byte longer than the file
  EXPECT_EQ(check_mp4(overlong), "An MP4 atom claims more bytes than its parent holds");
  EXPECT_EQ(check_mp4(atom("ftyp", "M4A ")), "The MP4 file has no movie atom");
  // Media data cut short by a partial download is no harm to a save; a cut movie is.
  std::string cut_media = good + atom("mdat", std::string(100, 'm'));
  // mdat still claims 108 bytes, but only 68 of them are left.
  cut_media.resize(cut_media.size() - 40);
  EXPECT_EQ(check_mp4(cut_media), std::nullopt);
  std::string cut_movie = atom("ftyp", "M4A ") + atom("moov", atom("trak", atom("free", std::string(100, 'f'))));
  // moov, trak and free each claim 40 bytes more than remain.
  cut_movie.resize(cut_movie.size() - 40);
  EXPECT_EQ(check_mp4(cut_movie), "An MP4 atom claims more bytes than its parent holds");
  // Every size in this tree is right, so the depth of 70 is the one thing left to object to.
  std::string deep = atom("free", "");
  for (int i = 0; i < 70; ++i) deep = atom("moov", deep);
  EXPECT_EQ(check_mp4(deep), "The MP4 atoms are nested too deeply");
}

// An ID3v2.3 tag of `body` (frames and padding) in front of a few bytes of audio.
std::string id3v23(const std::string& body, char flags = 0) {
  const size_t n = body.size();
  // The explicit length keeps the zero revision byte in the string.
  std::string tag = std::string("ID3\x03\x00", 5) + flags;
  // The tag size is stored with seven bits to a byte, the top bit clear, and leaves out the ten
  // header bytes. A body of 300 bytes gives 00 00 02 2C, as 2 * 128 + 44 = 300.
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<char>((n >> shift) & 0x7F));
  return tag + body + std::string("\xFF\xFB\x90\x00", 4);
}

// Unlike the tag size, an ID3v2.3 frame size is a plain 32-bit number. A non-zero `claimed` is
// written in place of the real length to build a frame that lies about its size; zero means the
// real length. Two zero flag bytes follow.
std::string frame(const std::string& id, const std::string& data, size_t claimed = 0) {
  const size_t n = claimed ? claimed : data.size();
  return id + std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n), 0, 0} + data;
}

// Runs `check` on the file `content` through each stream a check meets: the file's own (which
// shows the cached tag in place), the budget the save reads through, and one in memory.
template <typename Check>
void for_each_stream(const std::string& content, const Check& check) {
  TempDir dir;
  write_file(dir / "a.mp3", content);
  {
    FdStream file((dir / "a.mp3").string());
    check(file, "the file");
  }
  {
    // Opened afresh, so the position left by the first check does not carry over.
    FdStream file((dir / "a.mp3").string());
    BudgetStream budget(file);
    check(budget, "a budget");
  }
  TagLib::ByteVector bytes(content.data(), static_cast<unsigned int>(content.size()));
  TagLib::ByteVectorStream memory(bytes);
  check(memory, "memory");
}

// What counts is whether the tag's first frame can be read; damage behind a readable frame is
// accepted.
TEST(SavePrechecks, Id3v2FramesDamaged) {
  struct Row {
    const char* name;
    std::string tag;
    bool damaged;
  };
  // The leading zero byte is the text encoding, Latin-1, and the length of 6 includes it.
  const std::string title = frame("TIT2", std::string("\0Title", 6));
  // The two "tit2" rows share one body and differ in the header flag alone, which turns the answer
  // from damaged to not examined.
  for (const Row& row : {
           Row{"frames and padding", id3v23(title + std::string(100, '\0')), false},
           // TagLib keeps the title in front of the damaged frame: the tag can be read.
           Row{"frame past the tag end after a readable one",
               id3v23(title + frame("TPE1", "\0A", 5000) + std::string(10, '\0')), false},
           Row{"first frame past the tag end", id3v23(frame("TPE1", "\0A", 5000) + std::string(10, '\0')), true},
           Row{"garbage after readable frames", id3v23(title + "\xFF\xFF garbage" + std::string(20, '\0')), false},
           Row{"no readable frame", id3v23("tit2" + std::string(30, '\0')), true},
           Row{"unsynchronised tags are not examined", id3v23("tit2" + std::string(30, '\0'), '\x80'), false},
           Row{"no tag", std::string("\xFF\xFB\x90\x00", 4), false},
       }) {
    for_each_stream(row.tag, [&](TagLib::IOStream& stream, const char* kind) {
      EXPECT_EQ(id3v2_frames_damaged(stream), row.damaged) << row.name << " through " << kind;
    });
  }
}

// Chapter frames nested `depth` deep, the innermost holding a title.
std::string nested_chapters(int depth) {
  // CHAP data is an element ID ended by a zero byte, 16 bytes of times and offsets, then embedded
  // frames. Each level therefore adds 10 + 3 + 16 = 29 bytes around the inner frame, and depth 0
  // is the bare title.
  std::string inner = frame("TIT2", std::string("\0Title", 6));
  for (int i = 0; i < depth; ++i) inner = frame("CHAP", std::string("ch\0", 3) + std::string(16, '\xFF') + inner);
  return inner;
}

TEST(SavePrechecks, Id3v2ChaptersTooDeep) {
  struct Row {
    const char* name;
    std::string tag;
    bool too_deep;
  };
  // Nine bytes of CTOC data come first: the ID "toc" with its zero, the flags, a child count of
  // one and the child ID "ch" with its zero. The literal is split because "\x01c" would read as a
  // single hex escape.
  const std::string toc = frame("CTOC", std::string("toc\0\x03\x01" "ch\0", 9) + nested_chapters(40));
  // The limit lies between 32 and 33 levels. The picture row shows that sheer size does not count
  // as depth.
  for (const Row& row : {
           Row{"32 levels", id3v23(nested_chapters(32) + std::string(100, '\0')), false},
           Row{"33 levels", id3v23(nested_chapters(33) + std::string(100, '\0')), true},
           Row{"a table of contents over 40 levels", id3v23(toc), true},
           Row{"a large tag of flat frames", id3v23(nested_chapters(1) + frame("APIC", std::string(300000, 'p'))), false},
           Row{"no tag", std::string("\xFF\xFB\x90\x00", 4), false},
       }) {
    for_each_stream(row.tag, [&](TagLib::IOStream& stream, const char* kind) {
      EXPECT_EQ(id3v2_chapters_too_deep(stream), row.too_deep) << row.name << " through " << kind;
    });
  }
}

// A character above U+00FF becomes one question mark however many UTF-8 bytes it takes, while
// U+00E9 fits and stays UTF-8 in the result. A byte that is not valid UTF-8 is replaced too.
TEST(SavePrechecks, Latin1SafeReplacesWhatIso88591CannotHold) {
  EXPECT_EQ(latin1_safe("image/png"), "image/png");
  EXPECT_EQ(latin1_safe("caf\u00e9"), "caf\u00e9");
  EXPECT_EQ(latin1_safe("p\u0100g\u20ac\U0001F600"), "p?g??");
  EXPECT_EQ(latin1_safe("a\xff" "b"), "a?b");
}

}  // namespace
}  // namespace vornelle::test
