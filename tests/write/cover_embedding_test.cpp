/*
 * Embeds cover pictures into audio files of several containers through run_write, then checks the
 * log, the result and the pictures that read_tags finds in the file afterwards. The case table
 * covers pictures stored as they are, pictures converted to JPEG first, data that the tag writer
 * rejects, and a save that fails. Separate tests cover the path given for the cover: a referer
 * part after it, a file that is missing, and one that exists but cannot be read. A missing cover
 * still lets the other tags be saved, while an unreadable one fails the call and leaves the file
 * as it was. The last test checks how a picture type is found from bytes or from an extension.
 */
#include "write/cover_embedding.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "write/image_codec.h"
#include "write/write_helpers.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

// Gives an MP3 pictures of the types 0, 4 (back cover), 17 (fish), 3 (front cover) and 21.
constexpr const char* kAddPictures = R"(
import sys
from mutagen.id3 import ID3, APIC
tags = ID3(sys.argv[1])
for kind in (0, 4, 17, 3, 21):
    tags.add(APIC(encoding=0, mime="image/png", type=kind, desc="d%d" % kind, data=b"old%d" % kind))
tags.save(v2_version=3)
)";

// Tries a real PNG, so a build whose decoder only returns errors counts as having no codec and the
// conversion cases are skipped.
bool codec_available() {
  const std::string png = read_file(fixture_dir() / "w_cover.png");
  return std::holds_alternative<DecodedImage>(decode_image(png));
}

// Lines ending in "*" match any line that starts with the rest.
void expect_lines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  // An ASSERT here leaves only this helper, not the test that called it; it stops the loop from
  // reading past the shorter list.
  ASSERT_EQ(actual.size(), expected.size()) << testing::PrintToString(actual);
  for (size_t i = 0; i < actual.size(); ++i) {
    if (expected[i].ends_with("*")) {
      EXPECT_TRUE(actual[i].starts_with(expected[i].substr(0, expected[i].size() - 1))) << actual[i];
    } else {
      EXPECT_EQ(actual[i], expected[i]);
    }
  }
}

// One row holds the picture and audio to combine, the log expected and the state of the tag
// afterwards. The fixtures are copied under audio_name and cover_name, so a row can give content a
// name that does not fit it.
struct CoverCase {
  const char* name;
  const char* audio_fixture;
  const char* audio_name;
  // Tells read_tags which kind of tag to read back: id3v2, mp4, vorbis or ape.
  const char* reader;
  const char* cover_fixture;  // copied as cover_name
  const char* cover_name;
  std::vector<std::string> lines;  // after "Processing cover", up to the final line
  std::vector<int> types_after;    // picture types in tag order, the new one last (MP4: all 3)
  const char* stored_mime;         // of the new picture ("format N" for MP4 covr)
  // Null means that the save must succeed. When set, the test ends before types_after and
  // stored_mime are looked at, so their values do not count.
  const char* save_error = nullptr;
  // Set where a conversion is expected to succeed. Rows that expect a failed conversion run
  // without the codec too.
  bool needs_codec = false;
  bool add_pictures = false;
};

void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

class CoverEmbedding : public testing::TestWithParam<CoverCase> {};

// The star at the end is the wildcard of expect_lines, since the reason for the failure differs
// between cases.
const char* kDecodeFailed = "[vornelle] Failed to decode image for conversion: *";
const char* kConverting = "[vornelle] Converting image to JPEG for compatibility";
const char* kSet = "[vornelle] Cover set successfully";
const char* kRejected = "[vornelle] The tag writer rejected the image data: Picture: Encountered invalid data";
const char* kFallback = "[vornelle] Cover set using unchecked fallback";

// The expected log is built from three fixed lines, the row's own lines and one closing line,
// which is either the success or the save error. After a success the new picture is taken to be
// the last one in the tag and is compared byte for byte, or checked to be a JPEG if it was
// converted.
TEST_P(CoverEmbedding, StoresTheFrontCoverAsTheContainerNeeds) {
  const CoverCase& c = GetParam();
  if (c.needs_codec && !codec_available()) GTEST_SKIP() << "the image codec is not built yet";
  TempDir dir;
  const fs::path audio = copy_fixture(c.audio_fixture, dir.path(), c.audio_name);
  if (c.add_pictures) run_mutagen(kAddPictures, audio);
  const fs::path cover = copy_fixture(c.cover_fixture, dir.path(), c.cover_name);
  // Taken after the extra pictures are added, so the comparison after a failed save is with the
  // file that run_write was given.
  const std::string before = read_file(audio);

  WriteOutcome outcome = run_write(Json{{"file_path", audio.string()}, {"cover_path", cover.string()}});
  // Whether a tag has to be created depends on the fixture and not on the cover, so those lines
  // are removed. The fixed positions used further down rely on it.
  std::erase_if(outcome.log, [](const std::string& line) { return line.starts_with("[vornelle] Creating new tag"); });

  std::vector<std::string> expected{"[vornelle] Writing metadata to: " + audio.string(), "[vornelle] Params: *",
                                    "[vornelle] Processing cover: " + cover.string()};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  if (c.save_error) {
    expected.push_back(std::string("[vornelle] Failed to save tags: ") + c.save_error);
    expect_lines(outcome.log, expected);
    ASSERT_FALSE(outcome.result.ok());
    EXPECT_EQ(outcome.result.error(), std::string("Failed to save tags: ") + c.save_error);
    // A failed save must not have changed a single byte, although the log has already said that
    // the cover was set.
    EXPECT_EQ(read_file(audio), before);
    return;
  }
  expected.push_back("[vornelle] Metadata saved successfully");
  expect_lines(outcome.log, expected);
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();

  const Json tags = read_tags(audio, c.reader);
  std::vector<int> types;
  for (const Json& picture : tags["pictures"]) {
    // A picture without a numeric type counts as 3, the front cover, which lets MP4 rows use the
    // same comparison as the others.
    types.push_back(picture["type"].is_number() ? picture["type"].get<int>() : 3);
  }
  EXPECT_EQ(types, c.types_after);
  ASSERT_FALSE(tags["pictures"].empty());
  const Json& added = tags["pictures"].back();
  // No type is compared for APE, whose row leaves stored_mime empty.
  if (std::string(c.reader) != "ape") EXPECT_EQ(added["mime"], c.stored_mime);
  // A conversion that worked logs its success as the second of the row's lines; a failed one has
  // the decoding error in that place.
  const bool converted = c.lines.size() > 1 && c.lines[1].starts_with("[vornelle] Conversion successful");
  if (converted) {
    const std::string jpeg = added["data"].get<std::string>();
    EXPECT_TRUE(jpeg.starts_with("ffd8")) << "not JPEG bytes";
    // Positions 0 to 2 are the writing, parameter and cover lines, so the conversion lines are 3
    // and 4.
    EXPECT_EQ(outcome.log[3], kConverting);
    // The data is read back as hex with two digits a byte, so the logged size is half the length
    // of the text.
    EXPECT_EQ(outcome.log[4], "[vornelle] Conversion successful, size: " + std::to_string(jpeg.size() / 2) + " bytes");
  } else {
    EXPECT_EQ(added["data"], hex_of(read_file(cover)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, CoverEmbedding,
    testing::Values(
        CoverCase{"jpeg_on_mp3_keeps_fish_and_types_above_20", "w_tone.mp3", "a.mp3", "id3v2", "w_cover.jpg",
                  "cover.jpg", {kSet}, {17, 21, 3}, "image/jpeg", nullptr, false, true},
        CoverCase{"text_named_png_on_mp3_replaces_only_front_covers", "w_tone.mp3", "a.mp3", "id3v2",
                  "w_not_a_picture.txt", "cover.png", {kRejected, kFallback}, {0, 4, 17, 21, 3}, "image/png",
                  nullptr, false, true},
        CoverCase{"short_file_takes_the_fallback", "w_tone.mp3", "a.mp3", "id3v2", "w_not_a_picture.txt", "c.jpg",
                  {kRejected, kFallback}, {3}, "image/jpeg"},
        CoverCase{"mime_beyond_latin1_gets_question_marks", "w_tone.mp3", "a.mp3", "id3v2", "w_not_a_picture.txt",
                  "cover.p\u0100g\u20ac", {kRejected, kFallback}, {3}, "image/p?g?"},
        CoverCase{"jpeg_on_wav", "w_tone.wav", "a.wav", "id3v2", "w_cover.jpg", "cover.jpg", {kSet}, {3},
                  "image/jpeg"},
        CoverCase{"png_on_m4a_is_not_converted", "w_tone.m4a", "a.m4a", "mp4", "w_cover.png", "cover.png", {kSet},
                  {3}, "format 14"},
        CoverCase{"gif_on_m4b_fails_to_convert_and_is_stored_as_gif", "w_tone.m4a", "a.m4b", "mp4", "w_cover.gif",
                  "cover.gif", {kConverting, kDecodeFailed, kSet}, {3}, "format 12"},
        CoverCase{"bmp_on_m4a", "w_tone.m4a", "a.m4a", "mp4", "w_cover.bmp", "cover.bmp",
                  {kConverting, kDecodeFailed, kSet}, {3}, "format 27"},
        CoverCase{"png_named_bmp_on_m4b_is_converted", "w_tone.m4a", "a.m4b", "mp4", "w_cover.png", "cover.bmp",
                  {kConverting, "[vornelle] Conversion successful, size: *", kSet}, {3}, "format 13", nullptr,
                  true},
        CoverCase{"tiff_on_m4a_fails_the_save", "w_tone.m4a", "a.m4a", "mp4", "w_cover.tiff", "cover.tiff",
                  {kConverting, kDecodeFailed, kSet}, {}, "", "MP4 cover art cannot hold a picture of type image/tiff"},
        CoverCase{"webp_on_flac_becomes_jpeg", "w_tone.flac", "a.flac", "vorbis", "w_cover.webp", "cover.webp",
                  {kConverting, "[vornelle] Conversion successful, size: *", kSet}, {3}, "image/jpeg", nullptr,
                  true},
        CoverCase{"jpeg_on_opus", "w_tone.opus", "a.opus", "vorbis", "w_cover.jpg", "cover.jpg", {kSet}, {3},
                  "image/jpeg"},
        CoverCase{"png_on_mpc_goes_into_the_ape_tag", "w_tone.mpc", "a.mpc", "ape", "w_cover.png", "cover.png",
                  {kSet}, {3}, ""}),
    [](const testing::TestParamInfo<CoverCase>& info) { return std::string(info.param.name); });

TEST(CoverEmbedding, RefererPartIsCutFromThePathButLogged) {
  TempDir dir;
  const fs::path audio = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
  const fs::path cover = copy_fixture("w_cover.jpg", dir.path(), "c.jpg");
  const std::string value = cover.string() + "#referer=https://example.com/x#referer=y";
  const WriteOutcome outcome = run_write(Json{{"file_path", audio.string()}, {"cover_path", value}});
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  expect_lines(outcome.log, {"[vornelle] Writing metadata to: *", "[vornelle] Params: *",
                             "[vornelle] Processing cover: " + value, kSet, "[vornelle] Metadata saved successfully"});
  EXPECT_EQ(read_tags(audio, "id3v2")["pictures"].back()["data"], hex_of(read_file(cover)));
}

TEST(CoverEmbedding, MissingCoverIsLoggedAndTheTagsAreStillSaved) {
  TempDir dir;
  // In the last value nothing stands before the marker, while a file that exists stands after it.
  // That file must not be taken for the cover, and the log must still show the whole value.
  for (const std::string value : {(dir / "none.jpg").string() + "#referer=http://a", std::string(),
                                  std::string("#referer=") + (dir / "a.mp3").string()}) {
    // Copied afresh in each round, so that the title found afterwards was written by this round.
    const fs::path audio = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
    const WriteOutcome outcome =
        run_write(Json{{"file_path", audio.string()}, {"title", "New"}, {"cover_path", value}});
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
    expect_lines(outcome.log, {"[vornelle] Writing metadata to: *", "[vornelle] Params: *",
                               "[vornelle] Setting title: New", "[vornelle] Processing cover: " + value,
                               "[vornelle] Cover file does not exist: " + value,
                               "[vornelle] Metadata saved successfully"});
    const Json tags = read_tags(audio, "id3v2");
    EXPECT_EQ(tags["title"], "New");
    EXPECT_TRUE(tags["pictures"].empty());
  }
}

// Unlike a cover that is missing, one that exists but gives an error stops the whole call. Even
// the title, already logged as set, must not reach the file.
TEST(CoverEmbedding, CoverThatCannotBeOpenedOrReadFailsTheCallAndWritesNothing) {
  TempDir dir;
  // A directory can be opened for reading but reading from it fails, which leads to the read error
  // and not the open error.
  const fs::path folder = dir / "folder.jpg";
  fs::create_directory(folder);
  // A socket can be examined but not opened.
  const fs::path socket_path = dir / "cover.jpg";
  // Binding the socket creates its entry in the file system; nothing has to listen on it.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Row {
    fs::path cover;
    std::string error;
  };
  for (const Row& row : {Row{folder, "Failed to read cover file: Is a directory"},
                         Row{socket_path, "Failed to open cover file: No such device or address"}}) {
    const fs::path audio = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
    const std::string before = read_file(audio);
    const WriteOutcome outcome =
        run_write(Json{{"file_path", audio.string()}, {"title", "New"}, {"cover_path", row.cover.string()}});
    ASSERT_FALSE(outcome.result.ok());
    EXPECT_EQ(outcome.result.error(), row.error);
    // The log must end at the cover line. Neither a success line nor a save error may follow, as
    // the failure is reported through the result alone.
    expect_lines(outcome.log, {"[vornelle] Writing metadata to: *", "[vornelle] Params: *",
                               "[vornelle] Setting title: New", "[vornelle] Processing cover: " + row.cover.string()});
    EXPECT_EQ(read_file(audio), before);
  }
  ::close(sock);
}

TEST(PictureSignatures, DetectedFromTheFirstEightBytes) {
  EXPECT_EQ(detect_picture_mime(std::string("\x89PNG\r\n\x1a\n", 8)), "image/png");
  EXPECT_EQ(detect_picture_mime("\xFF\xD8\xFF\xE0....."), "image/jpeg");
  EXPECT_EQ(detect_picture_mime("GIF89a.."), "image/gif");
  // Not a GIF version that exists, so the check has to cover more than the first three letters.
  EXPECT_EQ(detect_picture_mime("GIF88a.."), std::nullopt);
  EXPECT_EQ(detect_picture_mime("BM......"), "image/bmp");
  // The length is given because the text contains a zero byte, at which a plain literal would be
  // cut to three bytes and then refused as too short.
  EXPECT_EQ(detect_picture_mime(std::string("II*\0....", 8)), "image/tiff");
  EXPECT_EQ(detect_picture_mime(std::string("MM\0*....", 8)), "image/tiff");
  EXPECT_EQ(detect_picture_mime("\xFF\xD8\xFF"), std::nullopt);  // shorter than 8 bytes
  // The extension is appended to "image/" as it is: "tif" does not become "tiff", and nothing at
  // all leaves the bare prefix.
  EXPECT_EQ(declared_picture_mime("tif"), "image/tif");
  EXPECT_EQ(declared_picture_mime("jpeg"), "image/jpeg");
  EXPECT_EQ(declared_picture_mime(""), "image/");
}

}  // namespace
}  // namespace vornelle::test
