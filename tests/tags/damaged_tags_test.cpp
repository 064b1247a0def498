// Files of other projects' suites whose tags TagLib 1.13 drops as a whole over one damaged
// item, or refuses outright: extraction reads the items that parse.
#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tags/read_explanation.h"
#include "tags/tag_reader.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;

fs::path corpus_file(const std::string& name) { return fs::path(VORNELLE_SOURCE_DIR) / "tests" / "corpus" / name; }

struct DamagedCase {
  const char* name;
  const char* file;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  double duration;      // NAN: not checked
  size_t picture_size;  // 0: none expected
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedTags : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedTags, ReadsTheItemsThatParse) {
  const DamagedCase& c = GetParam();
  const fs::path path = corpus_file(c.file);
  ASSERT_TRUE(fs::exists(path)) << path;
  const std::optional<TagReadResult> read = read_tags(path.string(), true);
  ASSERT_TRUE(read.has_value()) << explain_tag_read(path.string()).outcome;
  EXPECT_EQ(read->texts.title, c.title);
  EXPECT_EQ(read->texts.artist, c.artist);
  if (!std::isnan(c.duration)) EXPECT_NEAR(read->duration_seconds, c.duration, 1e-6);
  EXPECT_EQ(read->first_picture ? read->first_picture->data.size() : 0u, c.picture_size);
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, DamagedTags,
    testing::Values(
        // A size-0 TENC frame first: TagLib keeps no frame.
        DamagedCase{"id3v2_empty_first_frame", "mutagen/tests/data/bad-POPM-frame.mp3", "Emit and exude", "she", NAN, 0},
        // A frame whose size runs past the tag.
        DamagedCase{"id3v2_frame_past_the_tag", "music-metadata/test/samples/outofbounds.mp3",
                    "\xEB\x84\x88\xEC\x9D\x98 \xEC\x83\x9D\xEC\x9D\xBC\xEC\x97\x94", "\xED\x81\xB4\xEB\xA1\xA0(Clone)",
                    NAN, 0},
        // 2 KiB of zeros between the tag and the first frame.
        DamagedCase{"padding_before_the_audio", "music-metadata/test/samples/issue_77_empty_tag.mp3",
                    "Like Spinning Plates (Live)", "Radiohead", NAN, 75130},
        // The VORBIS_COMMENT block says 48 bytes and holds 175.
        DamagedCase{"flac_comment_block_too_short", "mutagen/tests/data/52-too-short-block-size.flac",
                    "Mother's Daughter", "Tunng", 202.8, 0},
        // A PICTURE block of length 0: TagLib refuses the whole file.
        DamagedCase{"flac_picture_block_length_zero", "mutagen/tests/data/106-short-picture-block-size.flac",
                    std::nullopt, std::nullopt, 162496.0 / 44100.0, 79},
        // Metadata blocks and no audio: the sample count is no running time.
        DamagedCase{"flac_header_only", "mutagen/tests/data/ooming-header.flac", std::nullopt, std::nullopt, 0.0, 0}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
