#include "tags/precise_duration.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tags/tag_reader.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Durations the tag reader's own measurement must give for files other projects keep as test
// data. Each expected figure is the one ffprobe and mutagen agree on, or mutagen's alone where
// ffprobe cannot open the file.
struct CorpusDurationCase {
  const char* name;
  const char* file;  // under tests/corpus
  double seconds;
};

void PrintTo(const CorpusDurationCase& c, std::ostream* os) { *os << c.name; }

class PreciseDurationCorpus : public testing::TestWithParam<CorpusDurationCase> {};

TEST_P(PreciseDurationCorpus, AgreesWithTheIndependentReaders) {
  const CorpusDurationCase& c = GetParam();
  const fs::path path = fs::path(VORNELLE_SOURCE_DIR) / "tests" / "corpus" / c.file;
  const std::optional<TagReadResult> result = read_tags(path.string(), false);
  ASSERT_TRUE(result.has_value());
  EXPECT_NEAR(result->duration_seconds, c.seconds, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, PreciseDurationCorpus,
    testing::Values(
        // No frame count: bytes from the first frame to the end at the first frame's bitrate,
        // also where the file holds bytes past its last whole frame.
        CorpusDurationCase{"cbr_mp3_with_a_damaged_tail", "music-metadata/test/samples/incomplete.mp3", 61.748},
        CorpusDurationCase{"layer1", "music-metadata/test/samples/mp3/layer1/fl4.mp1", 0.588},
        // ffprobe 0.409250, mutagen 0.426667: 8 × 20480 bytes / 384 kbit/s lies between.
        CorpusDurationCase{"layer1_with_padding", "music-metadata/test/samples/mp3/layer1/fl2.mp1", 0.42},
        // ffprobe cannot open these; mutagen's figures.
        CorpusDurationCase{"adif_aac", "mutagen/tests/data/adif.aac", 0.2549375},
        CorpusDurationCase{"musepack_sv4", "mutagen/tests/data/sv4_header.mpc", 26.344490},
        CorpusDurationCase{"musepack_sv5", "mutagen/tests/data/sv5_header.mpc", 26.344490},
        // A COMM chunk and no sound data: TagLib gives no length.
        CorpusDurationCase{"aiff_without_sound_data", "exiftool/t/images/AIFF.aif", 0.523991},
        // The last page is cut off by the end of the file: the page before it ends the audio.
        CorpusDurationCase{"ogg_with_a_cut_last_page", "music-metadata/test/samples/ogg/issue_70.ogg", 1.324989}),
    [](const testing::TestParamInfo<CorpusDurationCase>& info) { return std::string(info.param.name); });

// Without a frame count the estimate spans the bytes from the first frame to the end of the
// file: junk after the last whole frame counts, as it does for ffprobe and mutagen.
TEST(PreciseDuration, CbrMp3EstimateCountsBytesPastTheLastFrame) {
  TempDir dir;
  const fs::path path = dir / "cut.mp3";
  int status = 0;
  test::run_command("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=4 -c:a libmp3lame -b:a 64k "
                    "-write_xing 0 -id3v2_version 3 -metadata title=T " + test::shell_quote(path.string()),
                    &status);
  ASSERT_EQ(status, 0);
  // 16000 bytes of junk at 64 kbit/s are two seconds more.
  test::write_file(path, test::read_file(path) + std::string(16000, '\x55'));
  const std::optional<TagReadResult> result = read_tags(path.string(), false);
  ASSERT_TRUE(result.has_value());
  const std::string probe =
      test::run_command("ffprobe -v quiet -show_entries format=duration -of csv=p=0 " + test::shell_quote(path.string()));
  EXPECT_NEAR(result->duration_seconds, std::stod(probe), 0.05);
  EXPECT_NEAR(result->duration_seconds, 6.0, 0.1);
}

// TagLib's chunk walk stops at a chunk that runs past the end, and then gives no length; the
// COMM chunk before it still tells it.
TEST(PreciseDuration, CutAiffKeepsTheLengthOfItsCommChunk) {
  TempDir dir;
  const fs::path path = dir / "cut.aiff";
  int status = 0;
  test::run_command("ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono -t 1 -c:a pcm_s16be " +
                        test::shell_quote(path.string()),
                    &status);
  ASSERT_EQ(status, 0);
  const std::string bytes = test::read_file(path);
  test::write_file(path, bytes.substr(0, bytes.size() - 1));
  const std::optional<TagReadResult> result = read_tags(path.string(), false);
  ASSERT_TRUE(result.has_value());
  EXPECT_NEAR(result->duration_seconds, 1.0, 1e-9);
}

uint32_t ogg_crc(std::string_view page) {
  uint32_t crc = 0;
  for (const char c : page) {
    crc ^= static_cast<uint32_t>(static_cast<uint8_t>(c)) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000U) ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
  }
  return crc;
}

// Moves every audio page of an Ogg file `shift` samples later, as a stream cut out of a longer
// one starts: header pages (granule 0) and pages completing no packet (-1) keep theirs.
std::string shift_granules(std::string bytes, int64_t shift) {
  for (size_t at = 0; at + 27 <= bytes.size();) {
    EXPECT_EQ(bytes.compare(at, 4, "OggS"), 0);
    const size_t segments = static_cast<uint8_t>(bytes[at + 26]);
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += static_cast<uint8_t>(bytes[at + 27 + i]);
    const size_t end = at + 27 + segments + body;
    int64_t granule = 0;
    std::memcpy(&granule, &bytes[at + 6], 8);  // little-endian, as the host
    if (granule != 0 && granule != -1) granule += shift;
    std::memcpy(&bytes[at + 6], &granule, 8);
    std::memset(&bytes[at + 22], 0, 4);
    const uint32_t crc = ogg_crc(std::string_view(bytes).substr(at, end - at));
    std::memcpy(&bytes[at + 22], &crc, 4);
    at = end;
  }
  return bytes;
}

struct OggStartCase {
  const char* name;
  const char* file_name;
  const char* codec_args;
  int rate;  // samples per second of the granule positions
};

void PrintTo(const OggStartCase& c, std::ostream* os) { *os << c.name; }

class PreciseDurationOggStart : public testing::TestWithParam<OggStartCase> {};

// A stream whose first audio page sits one second into the granule count holds as much audio
// as the same stream starting at zero.
TEST_P(PreciseDurationOggStart, StartPositionIsNotCountedAsAudio) {
  const OggStartCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir / c.file_name;
  int status = 0;
  test::run_command("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(c.rate) +
                        ":duration=2 " + c.codec_args + " " + test::shell_quote(path.string()),
                    &status);
  ASSERT_EQ(status, 0);
  const std::optional<TagReadResult> original = read_tags(path.string(), false);
  ASSERT_TRUE(original.has_value());
  EXPECT_NEAR(original->duration_seconds, 2.0, 0.05);

  test::write_file(path, shift_granules(test::read_file(path), c.rate));
  const std::optional<TagReadResult> shifted = read_tags(path.string(), false);
  ASSERT_TRUE(shifted.has_value());
  // Speex streams from FFmpeg start a few samples before zero, which is not taken off.
  EXPECT_NEAR(shifted->duration_seconds, original->duration_seconds, 0.01);

  // Junk before the third page is skipped as other readers skip it.
  std::string bytes = test::read_file(path);
  const size_t third_page = bytes.find("OggS", bytes.find("OggS", 4) + 4);
  ASSERT_NE(third_page, std::string::npos);
  bytes.insert(third_page, std::string(700, '\0'));
  test::write_file(path, bytes);
  const std::optional<TagReadResult> with_junk = read_tags(path.string(), false);
  ASSERT_TRUE(with_junk.has_value());
  EXPECT_NEAR(with_junk->duration_seconds, shifted->duration_seconds, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, PreciseDurationOggStart,
    testing::Values(OggStartCase{"vorbis", "a.ogg", "-c:a libvorbis", 44100},
                    OggStartCase{"opus", "a.opus", "-c:a libopus", 48000},
                    OggStartCase{"speex", "a.spx", "-c:a libspeex", 16000}),
    [](const testing::TestParamInfo<OggStartCase>& info) { return std::string(info.param.name); });

// The last page is looked for near the end first, then further back: bytes after the stream
// (here 20 KB of junk, more than the first look covers) still leave the same duration.
TEST(PreciseDuration, OggLastPageFarFromTheEndIsStillFound) {
  TempDir dir;
  const fs::path path = dir / "a.opus";
  int status = 0;
  test::run_command("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=3 -c:a libopus " +
                        test::shell_quote(path.string()),
                    &status);
  ASSERT_EQ(status, 0);
  const std::optional<TagReadResult> plain = read_tags(path.string(), false);
  ASSERT_TRUE(plain.has_value());
  ASSERT_NEAR(plain->duration_seconds, 3.0, 0.05);
  test::write_file(path, test::read_file(path) + std::string(20000, '\x55'));
  const std::optional<TagReadResult> padded = read_tags(path.string(), false);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->duration_seconds, plain->duration_seconds);
}

}  // namespace
}  // namespace vornelle
