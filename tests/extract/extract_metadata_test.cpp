/*
 * Checks extract_metadata by direct calls, through the built plugin, and in a separate process
 * started from a chosen directory. Tests that need audio copy a fixture into their own temporary
 * directory, because the cover picture is written beside the audio file. Records are compared as
 * exact JSON text where no further key may appear, and field by field where the fixture supplies
 * more. Several tests also read the audio bytes before and after, since extraction must leave them
 * alone.
 */
#include "extract/extract_metadata.h"

#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include "lib/json_text.h"
#include "support/test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The params carry no extract_cover key, so cover handling stays on unless a test adds one.
Json params_for(const fs::path& path) { return Json{{"file_path", path.string()}}; }

// ASSERT_TRUE cannot be used in a function that returns a value. The failure is recorded and a
// null Json returned, so that value() is not called on an error.
Json extract(const Json& params) {
  const MethodResult result = extract_metadata(params);
  EXPECT_TRUE(result.ok());
  return result.ok() ? result.value() : Json();
}

// An absent key, a value of another type and params that are no object must all give the same
// message. The literals are valid JSON, so the parse result can be dereferenced unchecked.
TEST(ExtractMetadata, MissingFilePathIsTheOnlyError) {
  for (const char* params : {R"({})", R"({"file_path":1})", R"({"file_path":null})", R"({"file_path":["a.mp3"]})",
                             R"({"path":"a.mp3"})", R"([])", R"("a.mp3")"}) {
    const MethodResult result = extract_metadata(*parse_json_text(params));
    ASSERT_FALSE(result.ok()) << params;
    EXPECT_EQ(result.error(), "Missing file_path") << params;
  }
}

// The record is the exact output text, which also fixes the key order and that a zero duration is
// written as 0.0 and not 0.
struct FormatCase {
  const char* name;
  const char* file_name;
  const char* record;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ExtractMetadataFormat : public testing::TestWithParam<FormatCase> {};

// A file that cannot be read yields only `format` and `duration` 0.0.
TEST_P(ExtractMetadataFormat, MissingFileGivesFormatAndZeroDuration) {
  // The directory "sub" is not created, so the file cannot be opened and the format has to come
  // from the name alone.
  TempDir dir;
  EXPECT_EQ(write_json(extract(params_for(dir / "sub" / GetParam().file_name))), GetParam().record);
}

// Only the part after the last full stop counts, so "book.tar.GZ" gives "gz", and a leading full
// stop starts no extension. Lower-casing goes beyond ASCII: C3 84 (Ä) becomes C3 A4 (ä). The
// literals are split before "AC" and "ac" because a hex escape would otherwise swallow those
// letters as further digits.
INSTANTIATE_TEST_SUITE_P(
    Names, ExtractMetadataFormat,
    testing::Values(FormatCase{"upper_case", "Story.M4B", R"({"duration":0.0,"format":"m4b"})"},
                    FormatCase{"last_full_stop", "book.tar.GZ", R"({"duration":0.0,"format":"gz"})"},
                    FormatCase{"no_full_stop", "README", R"({"duration":0.0,"format":""})"},
                    FormatCase{"hidden", ".hidden", R"({"duration":0.0,"format":""})"},
                    FormatCase{"trailing_full_stop", "name.", R"({"duration":0.0,"format":""})"},
                    FormatCase{"unicode_lower_case", "a.\xC3\x84" "AC", "{\"duration\":0.0,\"format\":\"\xC3\xA4" "ac\"}"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST(ExtractMetadata, ContentOfAnotherKindGivesOnlyFormatAndDuration) {
  TempDir dir;
  // A real FLAC file under an MP3 name: the format follows the name, and none of the FLAC's tags
  // or its duration may show up.
  test::copy_fixture("extract.flac", dir.path(), "flac.mp3");
  test::write_file(dir / "text.mpc", "no audio here\n");
  test::write_file(dir / "empty.wav", "");
  // A directory exists under an audio name but cannot be read as a file, and still must not become
  // an error.
  fs::create_directory(dir / "folder.m4b");
  EXPECT_EQ(write_json(extract(params_for(dir / "flac.mp3"))), R"({"duration":0.0,"format":"mp3"})");
  EXPECT_EQ(write_json(extract(params_for(dir / "text.mpc"))), R"({"duration":0.0,"format":"mpc"})");
  EXPECT_EQ(write_json(extract(params_for(dir / "empty.wav"))), R"({"duration":0.0,"format":"wav"})");
  EXPECT_EQ(write_json(extract(params_for(dir / "folder.m4b"))), R"({"duration":0.0,"format":"m4b"})");
}

TEST(ExtractMetadata, BuildsTheRecordFromTagsAndCover) {
  TempDir dir;
  const fs::path audio = test::copy_fixture("extract_cover.m4a", dir.path(), "01.m4a");
  const std::string before = test::read_file(audio);
  const Json record = extract(params_for(audio));
  EXPECT_EQ(record["format"], "m4a");
  EXPECT_TRUE(record["duration"].is_number_float());
  EXPECT_NEAR(record["duration"].get<double>(), 2.0232, 1e-4);
  EXPECT_EQ(record["title"], "Ex Title");
  EXPECT_EQ(record["artist"], "Ex Artist");
  EXPECT_EQ(record["album"], "Ex Album");
  EXPECT_EQ(record["genre"], "Audiobook");
  EXPECT_EQ(record["comment"], "Ex Comment");
  // The description is filled from the comment, which has nothing to clean here, so both are
  // equal.
  EXPECT_EQ(record["description"], "Ex Comment");
  EXPECT_EQ(record["cover_url"], (dir / "cover.png").string());
  // The picture must be written byte for byte as embedded, without re-encoding.
  EXPECT_EQ(test::read_file(dir / "cover.png"), test::read_file(test::fixture_dir() / "extract_picture.png"));
  EXPECT_EQ(test::read_file(audio), before) << "extraction changed the audio file";
}

TEST(ExtractMetadata, CoverHandlingIsOffOnlyForFalse) {
  TempDir dir;
  const fs::path audio = test::copy_fixture("extract_cover.flac", dir.path());
  Json params = params_for(audio);
  // The false case has to run first: the loop below leaves cover.png in the directory, which would
  // spoil the check that no file was written.
  params["extract_cover"] = false;
  EXPECT_FALSE(extract(params).contains("cover_url"));
  EXPECT_FALSE(fs::exists(dir / "cover.png"));
  // Only the JSON boolean switches covers off; the text "false", zero and null leave them on.
  for (const Json& value : {Json("false"), Json(0), Json(nullptr)}) {
    params["extract_cover"] = value;
    EXPECT_EQ(extract(params)["cover_url"], (dir / "cover.png").string()) << value.dump();
  }
}

// Gives an MP3 a title whose bytes are declared as Latin-1 whatever they really encode. TagLib
// maps each Latin-1 byte to the code point of the same value, so the bytes reach the file
// unchanged.
void tag_mp3(const fs::path& path, const std::string& latin1_title, const char* comment) {
  TagLib::MPEG::File file(path.c_str());
  TagLib::ID3v2::Tag& tag = *file.ID3v2Tag(true);
  // The fixture's own title must go first, or the file would hold two title frames.
  tag.removeFrames("TIT2");
  auto* title = new TagLib::ID3v2::TextIdentificationFrame("TIT2", TagLib::String::Latin1);
  title->setText(TagLib::String(latin1_title, TagLib::String::Latin1));
  // The tag takes ownership of frames added to it, so neither frame is deleted here.
  tag.addFrame(title);
  auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
  frame->setText(TagLib::String(comment, TagLib::String::UTF8));
  tag.addFrame(frame);
  // StripOthers drops other kinds of tag from the file, which could otherwise still offer the old
  // title.
  file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
}

TEST(ExtractMetadata, RepairsTextsAndCleansOnlyTheDescription) {
  TempDir dir;
  const fs::path audio = test::copy_fixture("extract.mp3", dir.path());
  // The title bytes are 中文 in GBK, which the extraction must recognise behind the Latin-1 label.
  // The comment is proper UTF-8 and holds an author credit in its first paragraph.
  tag_mp3(audio, "\xD6\xD0\xCE\xC4", "<p>\xE4\xBD\x9C\xE8\x80\x85\xEF\xBC\x9A\xE7\x94\xB2</p><p>Line two</p>");
  const Json record = extract(params_for(audio));
  EXPECT_EQ(record["title"], "\xE4\xB8\xAD\xE6\x96\x87");  // 中文
  EXPECT_EQ(record["comment"], "<p>\xE4\xBD\x9C\xE8\x80\x85\xEF\xBC\x9A\xE7\x94\xB2</p><p>Line two</p>");
  EXPECT_EQ(record["description"], "\xE4\xBD\x9C\xE8\x80\x85\xEF\xBC\x9A\xE7\x94\xB2\nLine two");
  EXPECT_EQ(record["album_artist"], "\xE7\x94\xB2");  // 甲
}

// The whole road through the built library, as the host calls it: every fixture gives its
// record, and no audio file changes.
TEST(ExtractMetadata, ThroughThePluginBoundary) {
  TempDir dir;
  for (const char* fixture :
       {"extract.mp3", "extract.mp2", "extract.aac", "extract.aiff", "extract.flac", "extract.m4a", "extract.m4b",
        "extract.ogg", "extract.opus", "extract.spx", "extract.wav", "extract.wv", "extract.mpc"}) {
    const fs::path audio = test::copy_fixture(fixture, dir.path());
    const std::string before = test::read_file(audio);
    const auto result = test::plugin().invoke("extract_metadata", write_json(params_for(audio)));
    ASSERT_EQ(result.status, 0) << fixture << ": " << result.text;
    const std::optional<Json> record = parse_json_text(result.text);
    ASSERT_TRUE(record.has_value()) << result.text;
    EXPECT_EQ((*record)["format"], audio.extension().string().substr(1)) << fixture;
    // The tolerance leaves room for the padding that lossy encoders add; the M4A fixture with a
    // cover, for example, lasts 2.0232 seconds.
    EXPECT_NEAR((*record)["duration"].get<double>(), 2.0, 0.05) << fixture;
    if (std::string(fixture) != "extract.wav" && std::string(fixture) != "extract.mp2") {
      EXPECT_EQ((*record)["title"], "Ex Title") << fixture;
    }
    EXPECT_EQ(test::read_file(audio), before) << fixture << " changed";
  }
}

TEST(ExtractMetadata, BareFileNameWritesIntoTheCurrentDirectory) {
  TempDir dir;
  test::copy_fixture("extract_cover.mp3", dir.path(), "01.mp3");
  int status = 0;
  // The directory change happens in the child shell, so this process keeps its own. With && a
  // failed cd gives a non-zero status instead of a run in the wrong place.
  const std::string out = test::run_command("cd " + test::shell_quote(dir.path().string()) + " && " +
                                                test::shell_quote(VORNELLE_INVOKE_PATH) +
                                                " extract_metadata '{\"file_path\":\"01.mp3\"}'",
                                            &status);
  ASSERT_EQ(status, 0) << out;
  const std::optional<Json> record = parse_json_text(out);
  ASSERT_TRUE(record.has_value()) << out;
  // The path keeps the form of the input: a bare name gives "cover.png", with no "./" and no
  // absolute directory.
  EXPECT_EQ((*record)["cover_url"], "cover.png");
  EXPECT_TRUE(fs::exists(dir / "cover.png"));
}

}  // namespace
}  // namespace vornelle
