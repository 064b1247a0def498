/*
 * Drives run_ffmpeg_cover_stage with hand-written stream reports and small shell scripts in place
 * of FFmpeg. The tests then look at the record, at the files left beside the book and at the
 * arguments the script received. The fixture gives each test a temporary root with the books and
 * the tools in separate directories, and makes that root the working directory. One group runs the
 * installed FFmpeg instead, because a script cannot show how the real program treats percent signs
 * in a path.
 */
#include "extract/ffmpeg_cover_stage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "lib/json_text.h"
#include "support/test_support.h"
#include "tools/tool_test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;

// An ffmpeg stand-in that records its arguments, one per line, writes "PIC" to its last
// argument and exits with status 0.
constexpr const char* kRecordingFfmpeg = R"(printf '%s\n' "$@" > "$(dirname "$0")/args"
for last; do :; done
printf PIC > "$last"
)";

class FfmpegCoverStageTest : public testing::Test {
 protected:
  FfmpegCoverStageTest() { fs::create_directories(book_dir()); }

  fs::path book_dir() const { return root_ / "books"; }
  std::string book() const { return (book_dir() / "a.m4b").string(); }
  // The script lives outside the book directory, so that book_dir_names() sees only what the stage
  // leaves behind.
  std::string install_ffmpeg(const std::string& body) const {
    const fs::path path = root_ / "tools/ffmpeg";
    test::write_script(path, body);
    return path.string();
  }
  // The recording script writes its "args" file next to itself. No such file means that the stage
  // did not start it, which is how tests prove that FFmpeg was not run.
  std::optional<std::string> recorded_args() const {
    const fs::path path = root_ / "tools/args";
    if (!fs::exists(path)) return std::nullopt;
    return test::read_file(path);
  }
  // Lists temporary files as well as covers. The set makes the comparison independent of the order
  // in which the directory is read.
  std::set<std::string> book_dir_names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(book_dir())) names.insert(entry.path().filename().string());
    return names;
  }

  // root_ must be declared before cwd_, which takes its path when constructed. Destruction runs
  // the other way, so the working directory scope ends before the temporary directory goes.
  test::TempDir root_;
  test::WorkingDirectoryScope cwd_{root_.path()};
};

// The streams field is the JSON text of the report's "streams" value and need not be an array.
struct SelectionCase {
  std::string name;
  std::string streams;
  // The cover extension and the output format, or nothing when FFmpeg must not run.
  std::optional<std::string> extension;
  // Not read when extension is empty, so those cases leave it blank.
  std::string output_format;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name << ": " << c.streams; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CoverStreamSelection : public FfmpegCoverStageTest, public testing::WithParamInterface<SelectionCase> {};

TEST_P(CoverStreamSelection, ChoosesExtensionAndFormat) {
  const SelectionCase& c = GetParam();
  const Json report = *parse_json_text(R"({"format":{},"streams":)" + c.streams + "}");
  Json record = Json::object();
  run_ffmpeg_cover_stage(report, install_ffmpeg(kRecordingFfmpeg), book(), record);
  if (!c.extension) {
    // A report without a usable picture must leave the record untouched as well as start nothing.
    EXPECT_EQ(recorded_args(), std::nullopt);
    EXPECT_EQ(write_json(record), "{}");
    return;
  }
  const std::string cover = (book_dir() / ("cover." + *c.extension)).string();
  EXPECT_EQ(write_json(record), R"({"cover_url":)" + write_json(cover) + "}");
  EXPECT_EQ(test::read_file(cover), "PIC");
  const std::optional<std::string> args = recorded_args();
  ASSERT_TRUE(args.has_value());
  // The line feeds on both sides make this match whole arguments only. The tail of the list is
  // left open because the image2 format is followed by further options.
  EXPECT_NE(args->find("\n-map\n0:v:0\n-c\ncopy\n-frames:v\n1\n-f\n" + c.output_format + "\n"), std::string::npos)
      << *args;
}

// A stream qualifies when attached_pic is the integer 1 or the text "1", whatever its codec, or
// when it is a video stream in PNG or MJPEG. 1.0 and true do not count. The first that qualifies
// wins: with h264, a PNG video and an attached WebP, h264 is passed over and the PNG chosen. PNG
// and WebP keep their own extension and use image2; other codecs, or none, give "jpg" with mjpeg.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoverStreamSelection,
    testing::Values(
        SelectionCase{"AttachedMjpeg",
                      R"([{"codec_type":"audio","codec_name":"aac"},
                          {"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1}}])",
                      "jpg", "mjpeg"},
        SelectionCase{"AttachedWebpAsText", R"([{"codec_name":"webp","disposition":{"attached_pic":"1"}}])", "webp",
                      "image2"},
        SelectionCase{"PngVideo", R"([{"codec_type":"video","codec_name":"png"}])", "png", "image2"},
        SelectionCase{"MjpegVideo", R"([{"codec_type":"video","codec_name":"mjpeg"}])", "jpg", "mjpeg"},
        SelectionCase{"AttachedOtherCodecIsJpg", R"([{"codec_name":"bmp","disposition":{"attached_pic":1}}])", "jpg",
                      "mjpeg"},
        SelectionCase{"AttachedWithoutCodecIsJpg", R"([{"codec_name":5,"disposition":{"attached_pic":1}}])", "jpg",
                      "mjpeg"},
        SelectionCase{"FirstQualifyingWins",
                      R"([{"codec_type":"video","codec_name":"h264"},{"codec_type":"video","codec_name":"png"},
                          {"codec_name":"webp","disposition":{"attached_pic":1}}])",
                      "png", "image2"},
        SelectionCase{"WebpVideoNotAttached", R"([{"codec_type":"video","codec_name":"webp"}])", std::nullopt, ""},
        SelectionCase{"OtherVideo", R"([{"codec_type":"video","codec_name":"h264","disposition":{"attached_pic":0}}])",
                      std::nullopt, ""},
        SelectionCase{"PngThatIsNotVideo", R"([{"codec_type":"attachment","codec_name":"png"}])", std::nullopt, ""},
        SelectionCase{"AttachedAsFloat", R"([{"codec_name":"mjpeg","disposition":{"attached_pic":1.0}}])", std::nullopt,
                      ""},
        SelectionCase{"AttachedAsBoolean", R"([{"codec_name":"mjpeg","disposition":{"attached_pic":true}}])",
                      std::nullopt, ""},
        SelectionCase{"EmptyStreams", "[]", std::nullopt, ""},
        SelectionCase{"StreamsNotArray", R"({"codec_type":"video","codec_name":"png"})", std::nullopt, ""}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

// The mjpeg stream qualifies, so tests that use this report and succeed expect a cover.jpg holding
// the script's "PIC".
const Json kAttachedJpeg = Json::parse(R"({"streams":[{"codec_type":"video","codec_name":"h264"},
    {"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1}}]})");

TEST_F(FfmpegCoverStageTest, RunsExactArgumentVectorIntoNamelessDraft) {
  Json record = Json::object();
  run_ffmpeg_cover_stage(kAttachedJpeg, install_ffmpeg(kRecordingFfmpeg), book(), record);
  // FFmpeg writes through the descriptor it was given, into a file with no name yet.
  EXPECT_EQ(recorded_args(),
            "-loglevel\nerror\n-y\n-i\n" + book() +
                "\n-map\n0:v:0\n-c\ncopy\n-frames:v\n1\n-f\nmjpeg\n/proc/self/fd/3\n");
  // The finished picture gets its final name and no draft stays beside it.
  EXPECT_EQ(book_dir_names(), std::set<std::string>{"cover.jpg"});
}

// The image muxer reads "%d" in its output path as a frame number unless told to update one
// file.
TEST_F(FfmpegCoverStageTest, ImageMuxerIsToldToWriteOneFile) {
  Json record = Json::object();
  run_ffmpeg_cover_stage(Json::parse(R"({"streams":[{"codec_type":"video","codec_name":"png"}]})"),
                         install_ffmpeg(kRecordingFfmpeg), book(), record);
  const std::optional<std::string> args = recorded_args();
  ASSERT_TRUE(args.has_value());
  // FFmpeg applies options to the output that follows them, so "-update 1" has to stand before the
  // path, and the path must come last.
  EXPECT_TRUE(args->ends_with("\n-f\nimage2\n-update\n1\n/proc/self/fd/3\n")) << *args;
}

TEST_F(FfmpegCoverStageTest, RelativePathsThatLookLikeOptionsGetDotSlash) {
  // The cover is written beside the book, so this directory has to exist in the working directory,
  // which is root_.
  fs::create_directories(root_ / "-dir");
  Json record = Json::object();
  run_ffmpeg_cover_stage(kAttachedJpeg, install_ffmpeg(kRecordingFfmpeg), "-dir/a.m4b", record);
  const std::optional<std::string> args = recorded_args();
  ASSERT_TRUE(args.has_value());
  // Without "./" the path would begin with a hyphen. The prefix is for the command line only: the
  // record below keeps the path as the caller gave it.
  EXPECT_NE(args->find("\n-i\n./-dir/a.m4b\n"), std::string::npos) << *args;
  EXPECT_EQ(write_json(record), R"({"cover_url":"-dir/cover.jpg"})");
  EXPECT_EQ(test::read_file(root_ / "-dir/cover.jpg"), "PIC");
}

// With the installed FFmpeg: a directory name FFmpeg could read as a pattern gets its cover.
class PercentDirectory : public FfmpegCoverStageTest, public testing::WithParamInterface<std::string> {};

TEST_P(PercentDirectory, CoverLandsInThatDirectory) {
  // The pattern is in the directory's name and not the file's, since the whole path could be taken
  // as a template.
  const fs::path dir = root_ / GetParam();
  fs::create_directories(dir);
  const fs::path book = test::copy_fixture("extract_cover.m4a", dir, "a.m4a");
  Json record = Json::object();
  run_ffmpeg_cover_stage(Json::parse(R"({"streams":[{"codec_name":"png","disposition":{"attached_pic":1}}]})"),
                         "/usr/bin/ffmpeg", book.string(), record);
  EXPECT_EQ(write_json(record), R"({"cover_url":)" + write_json((dir / "cover.png").string()) + "}");
  // These are the first four bytes of the PNG signature, so the real program wrote a real picture.
  EXPECT_TRUE(test::read_file(dir / "cover.png").starts_with("\x89PNG"));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_.path())) names.insert(entry.path().filename().string());
  // An expanded "%d" or "%%" would leave an entry under another name. "books" comes from the
  // fixture, and there is no "tools" because no script was installed.
  EXPECT_EQ(names, (std::set<std::string>{"books", GetParam()}));
}

INSTANTIATE_TEST_SUITE_P(Names, PercentDirectory, testing::Values("pct%d", "pct%%", "pct%03d"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // GoogleTest does not allow a percent sign in a test name, so the index
                           // stands in for the directory name.
                           return "Case" + std::to_string(info.index);
                         });

// A tool that never ends is killed at the deadline; the stage then ends as if it had failed.
TEST_F(FfmpegCoverStageTest, HangingFfmpegIsKilledAtTheDeadline) {
  Json record = Json::object();
  // Writing before hanging makes sure that there is partial output to discard. exec turns the
  // shell itself into sleep, so the process being killed is the one that hangs and no child is
  // left running.
  const std::string hanging = install_ffmpeg("for last; do :; done\nprintf PART > \"$last\"\nexec sleep 1000\n");
  // The last argument shortens the deadline to 300 ms, so the test need not wait for the default.
  run_ffmpeg_cover_stage(kAttachedJpeg, hanging, book(), record, std::chrono::milliseconds(300));
  EXPECT_EQ(write_json(record), "{}");
  EXPECT_EQ(book_dir_names(), std::set<std::string>{});
}

TEST_F(FfmpegCoverStageTest, BareFileNameWritesIntoWorkingDirectory) {
  Json record = Json::object();
  // With no directory part in the book's path, the cover goes to the working directory and is
  // reported without "./".
  run_ffmpeg_cover_stage(kAttachedJpeg, install_ffmpeg(kRecordingFfmpeg), "a.m4b", record);
  EXPECT_EQ(write_json(record), R"({"cover_url":"cover.jpg"})");
  EXPECT_EQ(test::read_file(root_ / "cover.jpg"), "PIC");
}

TEST_F(FfmpegCoverStageTest, ExistingCoverReportedWithoutRunningFfmpeg) {
  // Of the two files only the WebP is accepted as a cover; the GIF is passed over. The extension
  // need not match the stream, which would have given "jpg".
  test::write_file(book_dir() / "cover.gif", "old");
  test::write_file(book_dir() / "cover.webp", "old");
  Json record = Json::object();
  run_ffmpeg_cover_stage(kAttachedJpeg, install_ffmpeg(kRecordingFfmpeg), book(), record);
  EXPECT_EQ(record["cover_url"], (book_dir() / "cover.webp").string());
  EXPECT_EQ(recorded_args(), std::nullopt);
}

// The stream check comes before the look for an existing file, so a cover.jpg beside the book is
// not reported when the streams hold no picture.
TEST_F(FfmpegCoverStageTest, ExistingCoverIgnoredWithoutPictureStream) {
  test::write_file(book_dir() / "cover.jpg", "old");
  Json record = Json::object();
  run_ffmpeg_cover_stage(Json::parse(R"({"streams":[{"codec_type":"audio"}]})"), install_ffmpeg(kRecordingFfmpeg),
                         book(), record);
  EXPECT_EQ(write_json(record), "{}");
}

// An empty script means that missing_path is used as the program instead; with both empty the
// stage receives an empty path.
struct FailedRunCase {
  std::string name;
  // Script body of the FFmpeg stand-in, or a path that is not there.
  std::string script;
  // Read only when the script is empty.
  std::string missing_path;
};

void PrintTo(const FailedRunCase& c, std::ostream* os) { *os << c.name; }

class CoverRunFailure : public FfmpegCoverStageTest, public testing::WithParamInterface<FailedRunCase> {};

// A run that fails must leave neither a cover nor a temporary file, so that later
// extractions in the directory do not take a partial picture for the album cover.
TEST_P(CoverRunFailure, LeavesNoCoverAndNoTemporaryFile) {
  const FailedRunCase& c = GetParam();
  const std::string ffmpeg = c.script.empty() ? c.missing_path : install_ffmpeg(c.script);
  Json record = Json::object();
  run_ffmpeg_cover_stage(kAttachedJpeg, ffmpeg, book(), record);
  EXPECT_EQ(write_json(record), "{}");
  // The check covers the whole directory, so a draft left under an unforeseen name fails too.
  EXPECT_EQ(book_dir_names(), std::set<std::string>{});
}

// The first two write part of a picture and then end differently: one by exit status 1, the other
// by a signal, as "kill -9 $$" kills the script's own shell. "SuccessWithoutOutput" shows that
// status 0 alone is not enough, because the output must also hold something. In the last two no
// program can be started at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoverRunFailure,
    testing::Values(
        FailedRunCase{"ErrorExitAfterPartialWrite", "for last; do :; done\nprintf PART > \"$last\"\nexit 1\n", ""},
        FailedRunCase{"KilledAfterPartialWrite", "for last; do :; done\nprintf PART > \"$last\"\nkill -9 $$\n", ""},
        FailedRunCase{"SuccessWithoutOutput", "exit 0\n", ""}, FailedRunCase{"CannotStart", "", "/no/such/ffmpeg"},
        FailedRunCase{"EmptyPath", "", ""}),
    [](const testing::TestParamInfo<FailedRunCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vornelle
