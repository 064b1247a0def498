/*
 * Checks read_tags on audio files that are copied, built or damaged in temporary directories. One
 * table pairs fixtures with an outside tool whose duration the read must match; the other lists
 * misnamed, empty or absent files that must give no result. The single tests after them cover the
 * choice of kind by extension, pictures on request, and a Monkey's Audio file assembled byte by
 * byte. Failure has two levels: an empty optional means the whole read failed, while a result with
 * duration 0.0 means only the length is unknown.
 */
#include "tags/tag_reader.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>

#include "support/hostile_files.h"
#include "support/test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Where a row's reference duration comes from.
enum class Oracle {
  Mutagen,        // mutagen's length: sample counts, granules, Xing frames, mdhd
  AdtsPackets,    // ffprobe's packet count × 1024 / rate (its duration is a bitrate guess)
  FfprobeFormat,  // ffprobe's format duration (CBR MPEG, where only an estimate exists)
};

struct ContainerCase {
  const char* name;
  const char* fixture;
  Oracle oracle;
  // Absolute difference allowed, in seconds, between the read duration and the oracle's.
  double tolerance;
  // False also demands that all five texts are unset, not merely unchecked.
  bool has_tag;
  // Gates the genre check as well. On a tagged file, false leaves both fields unchecked rather
  // than requiring them to be absent.
  bool has_album;    // mpcenc writes title and artist only
  bool has_comment;  // FFmpeg writes "comment" as COMMENT only to MP4 and APE
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// the raw bytes of the struct.
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

// Python's repr prints enough digits to give back the same double, which the 1e-9 tolerances
// depend on. A failed command gives NaN, and EXPECT_NEAR fails on NaN whatever the tolerance, so a
// broken tool cannot pass a row.
double mutagen_length(const fs::path& path) {
  const std::string script = "import mutagen,sys; print(repr(mutagen.File(sys.argv[1]).info.length))";
  int status = 0;
  const std::string out =
      test::run_command(test::debian_python() + " -c " + test::shell_quote(script) + " " + test::shell_quote(path.string()), &status);
  return status == 0 ? std::stod(out) : NAN;
}

// Runs ffprobe for a single value; csv=p=0 drops the section name so that stod meets the number
// first. args goes into the shell command unquoted so that it splits into separate options, and
// only the path is quoted. Ask for one field at a time, since stod stops after the first number.
double ffprobe_number(const fs::path& path, const std::string& args) {
  int status = 0;
  const std::string out =
      test::run_command("ffprobe -v quiet " + args + " -of csv=p=0 " + test::shell_quote(path.string()), &status);
  return status == 0 ? std::stod(out) : NAN;
}

double reference_duration(const fs::path& path, Oracle oracle) {
  switch (oracle) {
    case Oracle::Mutagen:
      return mutagen_length(path);
    case Oracle::AdtsPackets:
      // At 48000 Hz, for example, 375 packets give 375 * 1024 / 48000 = 8 seconds. Both values are
      // doubles, so nothing is truncated, and NaN from either call carries through to the result.
      return ffprobe_number(path, "-count_packets -select_streams a:0 -show_entries stream=nb_read_packets") * 1024 /
             ffprobe_number(path, "-select_streams a:0 -show_entries stream=sample_rate");
    case Oracle::FfprobeFormat:
      return ffprobe_number(path, "-show_entries format=duration");
  }
  // Reached only for a value outside the enumerators; NaN then fails the comparison.
  return NAN;
}

class TagReaderContainers : public testing::TestWithParam<ContainerCase> {};

TEST_P(TagReaderContainers, ReadsDurationAndFirstItemsOfThePrimaryTag) {
  const ContainerCase& c = GetParam();
  // Only the rows that need mutagen are skipped; the ffprobe rows still run without Python.
  if (c.oracle == Oracle::Mutagen && test::debian_python().empty()) GTEST_SKIP() << "no Debian python3";
  TempDir dir;
  const fs::path path = test::copy_fixture(c.fixture, dir.path());
  // Taken before the read, so that the last check can prove that reading left every byte alone.
  const std::string before = test::read_file(path);

  // Pictures are asked for, so the later check for no picture shows that the file yields none, not
  // that none was requested.
  const std::optional<TagReadResult> result = read_tags(path.string(), true);
  ASSERT_TRUE(result.has_value());
  EXPECT_NEAR(result->duration_seconds, reference_duration(path, c.oracle), c.tolerance);
  EXPECT_EQ(result->has_primary_tag, c.has_tag);
  const TagTexts& t = result->texts;
  if (c.has_tag) {
    EXPECT_EQ(t.title, "Ex Title");
    EXPECT_EQ(t.artist, "Ex Artist");
  } else {
    // Tests presence, not content: a text that is set but empty fails here too.
    EXPECT_FALSE(t.title || t.artist || t.album || t.genre || t.comment);
  }
  if (c.has_album) {
    EXPECT_EQ(t.album, "Ex Album");
    EXPECT_EQ(t.genre, "Audiobook");
  }
  // FFmpeg stores the comment as TXXX:comment in ID3v2 and DESCRIPTION in Vorbis comments:
  // neither is the comment field.
  EXPECT_EQ(t.comment, c.has_comment ? std::optional<std::string>("Ex Comment") : std::nullopt);
  EXPECT_FALSE(result->first_picture.has_value());
  EXPECT_EQ(test::read_file(path), before) << "the read changed the file";
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, TagReaderContainers,
    testing::Values(ContainerCase{"mp3", "extract.mp3", Oracle::Mutagen, 1e-6, true, true, false},
                    ContainerCase{"mp2", "extract.mp2", Oracle::FfprobeFormat, 2e-3, false, false, false},
                    ContainerCase{"aac", "extract.aac", Oracle::AdtsPackets, 1e-6, true, true, false},
                    ContainerCase{"aiff", "extract.aiff", Oracle::Mutagen, 1e-9, true, true, false},
                    ContainerCase{"flac", "extract.flac", Oracle::Mutagen, 1e-9, true, true, false},
                    ContainerCase{"m4a", "extract.m4a", Oracle::Mutagen, 1e-9, true, true, true},
                    ContainerCase{"m4b", "extract.m4b", Oracle::Mutagen, 1e-9, true, true, true},
                    ContainerCase{"ogg", "extract.ogg", Oracle::Mutagen, 1e-9, true, true, false},
                    ContainerCase{"opus", "extract.opus", Oracle::Mutagen, 1e-9, true, true, false},
                    ContainerCase{"spx", "extract.spx", Oracle::Mutagen, 1e-9, true, true, false},
                    ContainerCase{"wav_info_only", "extract.wav", Oracle::Mutagen, 1e-9, false, false, false},
                    ContainerCase{"wv", "extract.wv", Oracle::Mutagen, 1e-9, true, true, true},
                    ContainerCase{"mpc", "extract.mpc", Oracle::Mutagen, 1e-9, true, false, false}),
    [](const testing::TestParamInfo<ContainerCase>& info) { return std::string(info.param.name); });

// Content that is not of the kind its name says must fail the read, never yield a duration.
struct MismatchCase {
  const char* name;
  const char* file_name;
  const char* fixture;   // copied under file_name, or nullptr
  const char* contents;  // written when there is no fixture
  // Takes precedence over fixture and contents.
  bool directory;
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class TagReaderMismatches : public testing::TestWithParam<MismatchCase> {};

TEST_P(TagReaderMismatches, FailsTheRead) {
  const MismatchCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir / c.file_name;
  // With no directory, fixture or contents, nothing is created and the path stays missing. An
  // empty contents string is not null, so it still creates a zero-byte file; that is what
  // separates empty_wav from missing_file.
  if (c.directory) {
    fs::create_directory(path);
  } else if (c.fixture != nullptr) {
    test::copy_fixture(c.fixture, dir.path(), c.file_name);
  } else if (c.contents != nullptr) {
    test::write_file(path, c.contents);
  }
  EXPECT_FALSE(read_tags(path.string(), true).has_value());
}

// The extension in file_name states the kind and the fixture supplies the real content. The row
// named just "mp3" has no dot, so its whole name must not be taken for an extension.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagReaderMismatches,
    testing::Values(MismatchCase{"flac_named_mp3", "a.mp3", "extract.flac", nullptr, false},
                    MismatchCase{"flac_named_aac", "a.aac", "extract.flac", nullptr, false},
                    MismatchCase{"mp3_named_flac", "a.flac", "extract.mp3", nullptr, false},
                    MismatchCase{"vorbis_named_opus", "a.opus", "extract.ogg", nullptr, false},
                    MismatchCase{"wav_named_m4a", "a.m4a", "extract.wav", nullptr, false},
                    MismatchCase{"mp3_named_wma", "a.wma", "extract.mp3", nullptr, false},
                    MismatchCase{"mp3_without_extension", "mp3", "extract.mp3", nullptr, false},
                    MismatchCase{"text_named_mpc", "a.mpc", nullptr, "just some text, no audio\n", false},
                    MismatchCase{"text_named_ape", "a.ape", nullptr, "just some text, no audio\n", false},
                    MismatchCase{"text_named_wv", "a.wv", nullptr, "just some text, no audio\n", false},
                    MismatchCase{"empty_wav", "a.wav", nullptr, "", false},
                    MismatchCase{"empty_aiff", "a.aiff", nullptr, "", false},
                    MismatchCase{"directory_named_mp3", "a.mp3", nullptr, nullptr, true},
                    MismatchCase{"directory_named_mpc", "a.mpc", nullptr, nullptr, true},
                    MismatchCase{"missing_file", "a.mp3", nullptr, nullptr, false}),
    [](const testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.name); });

// Opus and Speex streams named .ogg read as their codec's streams, guarded as such.
TEST(TagReader, ReadsOpusAndSpeexNamedOgg) {
  for (const char* fixture : {"extract.opus", "extract.spx"}) {
    TempDir dir;
    const fs::path own = test::copy_fixture(fixture, dir.path());
    const fs::path as_ogg = test::copy_fixture(fixture, dir.path(), "a.ogg");
    const std::optional<TagReadResult> expected = read_tags(own.string(), false);
    const std::optional<TagReadResult> read = read_tags(as_ogg.string(), false);
    ASSERT_TRUE(expected && read) << fixture;
    EXPECT_EQ(read->texts.title, "Ex Title") << fixture;
    // Compared without a tolerance: the name alone differs between the two copies, so the
    // durations must be identical.
    EXPECT_EQ(read->duration_seconds, expected->duration_seconds) << fixture;
  }
  TempDir dir;
  const fs::path hostile = dir / "hostile.ogg";
  test::write_file(hostile, test::hostile_file("OpusCommentLengthWraps").build());
  EXPECT_FALSE(read_tags(hostile.string(), false).has_value());
}

TEST(TagReader, ChoosesTheKindFromTheExtensionWithoutRegardToCase) {
  TempDir dir;
  const fs::path path = test::copy_fixture("extract.m4b", dir.path(), "Story.M4B");
  const std::optional<TagReadResult> result = read_tags(path.string(), false);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->texts.title, "Ex Title");
}

TEST(TagReader, ReadsPicturesOnlyWhenAsked) {
  TempDir dir;
  const fs::path path = test::copy_fixture("extract_cover.mp3", dir.path());
  const std::string png = test::read_file(test::fixture_dir() / "extract_picture.png");
  const std::optional<TagReadResult> with = read_tags(path.string(), true);
  // Both levels are asserted first, because the next line dereferences the result and the picture
  // inside it.
  ASSERT_TRUE(with && with->first_picture);
  EXPECT_EQ(with->first_picture->data, png);
  const std::optional<TagReadResult> without = read_tags(path.string(), false);
  // A failed read would also have no picture, so success is asserted first and the title checked
  // after it.
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->first_picture.has_value());
  EXPECT_EQ(without->texts.title, "Ex Title");
}

}  // namespace
}  // namespace vornelle

namespace vornelle {
namespace {

// Builds the value of an APE cover item: a file name, a NUL, then the image bytes. The NUL is
// appended as its own one-byte vector because a ByteVector made from a C string ends before its
// terminator. The last argument marks the item as binary.
void set_ape_cover_item(TagLib::APE::Tag& tag, const char* key) {
  const TagLib::ByteVector value = TagLib::ByteVector("f.jpg") + TagLib::ByteVector(1, '\0') + TagLib::ByteVector("\xFF\xD8 jpeg bytes");
  tag.setItem(key, TagLib::APE::Item(key, value, true));
}

// Appends the low bytes of value, least significant first: 3990 (0x0F96) in 2 bytes becomes 96 0F.
// Higher bits are dropped silently, and bytes must not exceed 8, or the shift would reach the
// width of the type.
void put_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// FFmpeg cannot write Monkey's Audio, so this builds the smallest file its readers accept: a
// version 3.99 descriptor and header for 88200 samples at 44100 Hz (two frames), a seek table
// and zeroed frame data.
std::string monkeys_audio_bytes() {
  constexpr uint32_t kFrameData = 64;
  std::string out = "MAC ";
  put_le(out, 3990, 2);
  put_le(out, 0, 2);
  // Must equal what is written up to the end of the MD5: 4 for the magic, 2 + 2, seven 4-byte
  // fields and 16, which makes 52.
  put_le(out, 52, 4);  // descriptor bytes
  put_le(out, 24, 4);  // header bytes
  // Two 4-byte entries, one for each frame.
  put_le(out, 8, 4);   // seek table bytes
  put_le(out, 0, 4);   // header data bytes
  put_le(out, kFrameData, 4);
  put_le(out, 0, 4);  // frame data bytes, high word
  put_le(out, 0, 4);  // terminating data bytes
  out.append(16, '\0');  // MD5
  put_le(out, 2000, 2);  // compression level
  put_le(out, 0, 2);     // format flags
  put_le(out, 73728, 4);  // blocks per frame
  // The last frame is shorter than the others: 73728 + 14472 = 88200 samples, which is 2 seconds
  // at 44100 Hz.
  put_le(out, 14472, 4);  // final frame blocks
  put_le(out, 2, 4);      // total frames
  put_le(out, 16, 2);
  put_le(out, 2, 2);
  put_le(out, 44100, 4);
  // Seek entries are offsets from the start of the file: the first frame at 84, right after the
  // three tables, and the second at 84 + 32 = 116. The file ends at 148. Changing any size above
  // moves both.
  put_le(out, 52 + 24 + 8, 4);
  put_le(out, 52 + 24 + 8 + kFrameData / 2, 4);
  out.append(kFrameData, '\0');
  return out;
}

TEST(TagReader, ReadsMonkeysAudio) {
  TempDir dir;
  const fs::path path = dir / "book.ape";
  test::write_file(path, monkeys_audio_bytes());
  {
    // The inner scope closes TagLib's file before read_tags opens the same path.
    TagLib::APE::File file(path.c_str());
    ASSERT_TRUE(file.isValid());
    // Passing true creates the APE tag, which the fresh file lacks; the plain APETag() below then
    // returns that same tag.
    file.APETag(true)->setItem("Title", TagLib::APE::Item("Title", TagLib::String("Ape Title", TagLib::String::UTF8)));
    set_ape_cover_item(*file.APETag(), "Cover Art (Front)");
    ASSERT_TRUE(file.save());
  }
  const std::optional<TagReadResult> result = read_tags(path.string(), true);
  ASSERT_TRUE(result.has_value());
  EXPECT_DOUBLE_EQ(result->duration_seconds, 2.0);
  if (!test::debian_python().empty()) EXPECT_DOUBLE_EQ(mutagen_length(path), 2.0);
  EXPECT_TRUE(result->has_primary_tag);
  EXPECT_EQ(result->texts.title, "Ape Title");
  ASSERT_TRUE(result->first_picture.has_value());
  // Only the bytes after the NUL are expected; the file name in front of the image must be
  // stripped.
  EXPECT_EQ(result->first_picture->data, "\xFF\xD8 jpeg bytes");
}

}  // namespace
}  // namespace vornelle

namespace vornelle {
namespace {

// Damaged headers that declare more audio than the file could hold give an unknown duration
// (so the probe fallback runs), never years of audio.
TEST(TagReaderDurations, ImplausibleDeclaredLengthsAreUnknown) {
  test::TempDir dir;
  {
    std::string flac = test::read_file(test::fixture_dir() / "extract.flac");
    ASSERT_TRUE(flac.starts_with("fLaC"));
    // STREAMINFO's 36-bit total sample count: low nibble of data byte 13, then bytes 14 to 17.
    flac[8 + 13] = static_cast<char>(flac[8 + 13] | 0x0F);
    // The offset 8 skips the "fLaC" marker and the 4-byte block header. With the nibble set above,
    // all 36 bits are ones, declaring 2^36 - 1 = 68719476735 samples. The OR there keeps the high
    // nibble, which belongs to the bits per sample.
    for (int i = 14; i <= 17; ++i) flac[8 + i] = static_cast<char>(0xFF);
    test::write_file(dir / "a.flac", flac);
    const auto read = read_tags((dir / "a.flac").string(), false);
    ASSERT_TRUE(read);
    // The read itself succeeds; only the length is given up, as 0.0.
    EXPECT_EQ(read->duration_seconds, 0.0);
  }
  {
    std::string ogg = test::read_file(test::fixture_dir() / "extract.ogg");
    const size_t last_page = ogg.rfind("OggS");
    ASSERT_NE(last_page, std::string::npos);
    // An Ogg page header holds its granule position in the 8 bytes from offset 6, little-endian,
    // so index 7 is the top byte. The last page then claims 0x3D shifted left by 56 bits: huge,
    // yet still positive as a signed value.
    for (int i = 0; i < 8; ++i) ogg[last_page + 6 + i] = i == 7 ? '\x3d' : '\0';
    test::write_file(dir / "a.ogg", ogg);
    const auto read = read_tags((dir / "a.ogg").string(), false);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->duration_seconds, 0.0);
  }
  {
    // Granules whose difference overflows 64 bits.
    std::string ogg = test::read_file(test::fixture_dir() / "extract.ogg");
    const size_t last_page = ogg.rfind("OggS");
    for (int i = 0; i < 8; ++i) {
      // The top byte 0xBF makes the first page's granule negative, -0x41 shifted left by 56 bits.
      // Subtracting it from the last page's 0x61 gives 0xA2 in the top byte, past the signed limit
      // of 0x7F.
      ogg[6 + i] = i == 7 ? '\xBF' : '\0';
      ogg[last_page + 6 + i] = i == 7 ? '\x61' : '\0';
    }
    test::write_file(dir / "b.ogg", ogg);
    const auto read = read_tags((dir / "b.ogg").string(), false);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->duration_seconds, 0.0);
  }
}

}  // namespace
}  // namespace vornelle
