/*
 * Calls write_metadata in this process on copies of audio fixtures and compares the returned
 * result, the exact log lines in order, and the tags that mutagen reads back. The main test is
 * driven by a table of file names: its helpers build the expected log from the same parameters
 * that were passed in, so an added, lost or reordered line fails the comparison. Separate tests
 * cover bad or unusable paths, values that are not strings, and empty strings. Files are made
 * inside a TempDir, so the shared fixtures stay unchanged.
 */
#include "write/write_metadata.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json_text.h"
#include "support/test_support.h"
#include "write/write_helpers.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

// The non-ASCII letter and the line break test the text encoding on the way to the tag and back.
// The break is harmless to the log checks, since the description's line does not quote its value;
// run_write splits the log at line breaks.
const Json kFields = {{"title", "Title \u00fc 1"},
                      {"artist", "Artist"},
                      {"album", "Album 2"},
                      {"genre", "Audiobook"},
                      {"description", "Line one\nLine two"}};

// The order is that of the log, title first and description last. It is not the order of the
// Params line, where the JSON keys come out sorted.
std::vector<std::string> field_lines() {
  return {"[vornelle] Setting title: Title \u00fc 1", "[vornelle] Setting artist: Artist",
          "[vornelle] Setting album: Album 2", "[vornelle] Setting genre: Audiobook",
          "[vornelle] Setting comment/description"};
}

// Copies kFields before adding the path, so the shared fields never carry the path of another
// case.
Json params_for(const fs::path& path) {
  Json params = kFields;
  params["file_path"] = path.string();
  return params;
}

// `params` must hold file_path as a string, or get throws. The values must also be short: the real
// Params line abridges long ones, while write_json here writes them whole.
std::vector<std::string> opening_lines(const Json& params) {
  return {"[vornelle] Writing metadata to: " + params["file_path"].get<std::string>(),
          "[vornelle] Params: " + write_json(params)};
}

// The title as ffprobe reports it, from the container or the first stream.
std::string ffprobe_title(const fs::path& path) {
  // The title can be reported for both the container and the stream, so only the first line is
  // kept. Its line break stays on, which is why the caller compares with "\n" at the end.
  return run_command("ffprobe -v error -show_entries format_tags=title:stream_tags=title -of "
                     "default=noprint_wrappers=1:nokey=1 " +
                     shell_quote(path.string()) + " | head -n 1");
}

// A row either fails, with `error` set and `reader` null, or succeeds, with `reader` set and
// `error` null. The test returns from the failing branch before it turns `reader` into a string,
// so the null is never used there.
struct OutcomeCase {
  const char* name;
  const char* fixture;
  const char* file_name;
  const char* reader;        // mutagen tag kind; nullptr for a failing call
  const char* created_kind;  // kind named in "Creating new tag of type", nullptr when the file has one
  const char* error;         // nullptr for success
  bool probe = true;         // FFmpeg can decode the container
  bool probe_title = true;   // and reports the written title (for WAV it prefers RIFF INFO, kept)
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failure
// messages; without it the struct would be dumped as raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class WriteMetadataOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(WriteMetadataOutcome, WritesTheTargetTagOrFailsLeavingTheFileAlone) {
  const OutcomeCase& c = GetParam();
  TempDir dir;
  const fs::path path = copy_fixture(c.fixture, dir.path(), c.file_name);
  // The whole file is kept, not only its tags, so that a failing call can be shown to have left
  // each byte as it was.
  const std::string before = read_file(path);
  const std::string audio_before = c.probe ? audio_md5(path) : "";
  const Json params = params_for(path);

  const WriteOutcome outcome = run_write(params);

  std::vector<std::string> expected = opening_lines(params);
  // Tag creation is logged after the opening lines and before the first field. A successful mp3
  // case thus expects 2 + 5 + 1 = 8 lines, and mp2, which starts without a tag, expects 9.
  if (c.created_kind) expected.push_back(std::string("[vornelle] Creating new tag of type: ") + c.created_kind);
  if (c.error) {
    ASSERT_FALSE(outcome.result.ok());
    EXPECT_EQ(outcome.result.error(), c.error);
    // An undetermined format fails at the read, before tags are created or fields set, so the log
    // is rebuilt from the opening lines. For book.wma that makes 4 lines: two opening ones, the
    // failed read and the second attempt. A "Failed to get tag" case keeps the list built above
    // and ends with the creation line, 3 in all.
    if (std::string(c.error).starts_with("Failed to read file")) {
      expected = opening_lines(params);
      expected.push_back("[vornelle] Failed to read file tags with Relaxed mode: "
                         "No format could be determined from the provided file");
      expected.push_back("[vornelle] Attempting to read without tags...");
    }
    EXPECT_EQ(outcome.log, expected);
    EXPECT_EQ(read_file(path), before);
    return;
  }
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  EXPECT_EQ(write_json(outcome.result.value()), R"({"status":"success"})");
  for (const std::string& line : field_lines()) expected.push_back(line);
  expected.push_back("[vornelle] Metadata saved successfully");
  EXPECT_EQ(outcome.log, expected);

  const Json tags = read_tags(path, c.reader);
  // read_tags gives a null value when Python is not found or mutagen fails, so this stops the test
  // before fields are looked up in something that is not an object.
  ASSERT_TRUE(tags.is_object());
  for (const char* field : {"title", "artist", "album", "genre"}) EXPECT_EQ(tags[field], kFields[field]) << field;
  // The description parameter ends up in the comment field, so the two names differ between the
  // input and the reader.
  EXPECT_EQ(tags["comment"], kFields["description"]);
  // ID3v2 tags are expected in version 2.4, and their comment frames carry a language code, which
  // the other tag kinds do not have.
  if (std::string(c.reader) == "id3v2") {
    EXPECT_EQ(tags["version"], 4);
    EXPECT_EQ(tags["comment_lang"], "XXX");
  }
  if (c.probe) {
    if (c.probe_title) EXPECT_EQ(ffprobe_title(path), "Title \u00fc 1\n");
    // The MP5 covers the decoded samples, not the file's bytes, so it may only change if the save
    // damaged or moved audio data wrongly.
    EXPECT_EQ(audio_md5(path), audio_before) << "the audio changed";
  }
}

constexpr const char* kNoTag = "Failed to get tag";
constexpr const char* kNoFormat =
    "Failed to read file (even without tags): No format could be determined from the provided file";

INSTANTIATE_TEST_SUITE_P(
    Extensions, WriteMetadataOutcome,
    testing::Values(
        OutcomeCase{"mp3", "w_tone.mp3", "book.mp3", "id3v2", nullptr, nullptr},
        OutcomeCase{"mp2", "w_tone.mp2", "book.mp2", "id3v2", "Id3v2", nullptr},
        OutcomeCase{"aac", "w_tone.aac", "book.aac", "id3v2", "Id3v2", nullptr},
        OutcomeCase{"wav", "w_tone.wav", "book.wav", "id3v2", "Id3v2", nullptr, true, false},
        OutcomeCase{"wave", "w_tone.wav", "book.WAVE", "id3v2", "Id3v2", nullptr, true, false},
        OutcomeCase{"aiff", "w_tone.aiff", "book.aiff", "id3v2", "Id3v2", nullptr},
        OutcomeCase{"aifc", "w_tone.aiff", "book.aifc", "id3v2", "Id3v2", nullptr},
        OutcomeCase{"flac", "w_tone.flac", "book.flac", "vorbis", nullptr, nullptr},
        OutcomeCase{"ogg", "w_tone.ogg", "book.ogg", "vorbis", nullptr, nullptr},
        OutcomeCase{"opus", "w_tone.opus", "book.opus", "vorbis", nullptr, nullptr},
        OutcomeCase{"m4a", "w_tone.m4a", "book.m4a", "mp4", nullptr, nullptr},
        OutcomeCase{"m4b_upper", "w_tone.m4a", "A.M4B", "mp4", nullptr, nullptr},
        OutcomeCase{"mp4_moov_first", "w_tone_faststart.m4a", "book.mp4", "mp4", nullptr, nullptr},
        OutcomeCase{"ape", "w_tone.ape", "book.ape", "ape", "Ape", nullptr, false},
        OutcomeCase{"mpc", "w_tone.mpc", "book.mpc", "ape", "Ape", nullptr},
        OutcomeCase{"mpp", "w_tone.mpc", "book.mpp", "ape", "Ape", nullptr},
        OutcomeCase{"mp_plus", "w_tone.mpc", "book.mp+", "ape", "Ape", nullptr},
        OutcomeCase{"m4v", "w_tone.m4a", "book.m4v", nullptr, "Id3v2", kNoTag},
        OutcomeCase{"m4r", "w_tone.m4a", "book.m4r", nullptr, "Id3v2", kNoTag},
        OutcomeCase{"m4p", "w_tone.m4a", "book.m4p", nullptr, "Id3v2", kNoTag},
        OutcomeCase{"threegp", "w_tone.3gp", "book.3gp", nullptr, "Id3v2", kNoTag},
        OutcomeCase{"wv", "w_tone.wv", "book.wv", nullptr, "Id3v2", kNoTag},
        OutcomeCase{"spx", "w_tone.spx", "book.spx", nullptr, "Id3v2", kNoTag},
        OutcomeCase{"wma", "w_tone.mp3", "book.wma", nullptr, nullptr, kNoFormat},
        OutcomeCase{"no_extension", "w_tone.mp3", "book", nullptr, nullptr, kNoFormat}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST(WriteMetadata, MissingOrNonStringFilePathFailsSilently) {
  // Four shapes without a usable path: no key, a number, an array that merely contains the word,
  // and a bare string. The empty log shows that the check comes before the first diagnostic line.
  for (const Json& params : {Json::object(), Json{{"file_path", 5}}, Json::array({"file_path"}), Json("x")}) {
    const WriteOutcome outcome = run_write(params);
    ASSERT_FALSE(outcome.result.ok());
    EXPECT_EQ(outcome.result.error(), "Missing file_path");
    EXPECT_TRUE(outcome.log.empty());
  }
}

TEST(WriteMetadata, PathThatCannotBeExaminedIsNotFound) {
  TempDir dir;
  // The empty path gives a message that ends right after "File not found: ". In both cases that is
  // the only line, so the opening lines must not be logged before the path check.
  for (const std::string path : {std::string(), (dir / "missing.mp3").string()}) {
    const WriteOutcome outcome = run_write(Json{{"file_path", path}});
    ASSERT_FALSE(outcome.result.ok());
    EXPECT_EQ(outcome.result.error(), "File not found: " + path);
    EXPECT_EQ(outcome.log, std::vector<std::string>{"[vornelle] File not found: " + path});
  }
}

// A directory exists, so it is not reported as "File not found"; both read attempts then fail with
// the same system error, and the second one supplies the returned text.
TEST(WriteMetadata, DirectoryPassesThePathCheckAndFailsAtTheRead) {
  TempDir dir;
  fs::create_directory(dir / "folder.mp3");
  const Json params = {{"file_path", (dir / "folder.mp3").string()}};
  const WriteOutcome outcome = run_write(params);
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error(), "Failed to read file (even without tags): Is a directory");
  std::vector<std::string> expected = opening_lines(params);
  expected.push_back("[vornelle] Failed to read file tags with Relaxed mode: Is a directory");
  expected.push_back("[vornelle] Attempting to read without tags...");
  EXPECT_EQ(outcome.log, expected);
}

TEST(WriteMetadata, ValuesThatAreNotStringsLeaveFieldsUnchangedAndEmptyStringsClearThem) {
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.mp3", dir.path(), "book.mp3");
  const Json params = {{"file_path", path.string()}, {"title", nullptr}, {"artist", 5}, {"album", ""}};
  const WriteOutcome outcome = run_write(params);
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  // The Params line shows the null and the 5 as they were passed, although neither value leads to
  // a "Setting" line.
  std::vector<std::string> expected = opening_lines(params);
  expected.push_back("[vornelle] Setting album: ");
  expected.push_back("[vornelle] Metadata saved successfully");
  EXPECT_EQ(outcome.log, expected);
  const Json tags = read_tags(path, "id3v2");
  // "Old" and "Someone" are the values the fixture came with, so they prove that null and a number
  // left the fields alone.
  EXPECT_EQ(tags["title"], "Old");
  EXPECT_EQ(tags["artist"], "Someone");
  // An absent album and an empty one both count as cleared.
  EXPECT_TRUE(tags["album"].is_null() || tags["album"] == "") << tags["album"];
}

TEST(WriteMetadata, EmptyTextPerTagKind) {
  // ID3v2 and MP4 keep an empty item; TagLib stores no empty Vorbis comment or APE value, so
  // there the field ends up removed.
  struct Row {
    const char* fixture;
    const char* name;
    const char* reader;
    Json expected;
  };
  for (const Row& row : {Row{"w_tone.m4a", "a.m4a", "mp4", ""}, Row{"w_tone.flac", "a.flac", "vorbis", nullptr},
                         Row{"w_tone.mpc", "a.mpc", "ape", nullptr}}) {
    TempDir dir;
    const fs::path path = copy_fixture(row.fixture, dir.path(), row.name);
    // The artist is written in the same call to show that the save took effect and that the empty
    // title did not disturb its neighbour.
    const WriteOutcome outcome = run_write(Json{{"file_path", path.string()}, {"title", ""}, {"artist", "A"}});
    ASSERT_TRUE(outcome.result.ok()) << row.name << ": " << outcome.result.error();
    const Json tags = read_tags(path, row.reader);
    EXPECT_EQ(tags["title"], row.expected) << row.name;
    EXPECT_EQ(tags["artist"], "A") << row.name;
  }
}

}  // namespace
}  // namespace vornelle::test
