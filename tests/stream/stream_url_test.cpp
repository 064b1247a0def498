/*
 * Checks the ffmpeg command line that get_stream_url() hands to the host, from exact argument
 * lists up to audio that really decodes. The table cases fix the ffmpeg path in the settings and
 * compare whole results, so no program runs and the named files need not exist. The StreamUrlTool
 * tests cover how the program is found through the plugin directory, the real-ffmpeg test runs the
 * returned command and probes its output, and the last test repeats the call through the loaded
 * library. Settings and working directory are process-wide, so tests that change them in process
 * hold scope objects while they do.
 */
#include "stream/stream_url.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/json_text.h"
#include "settings/settings.h"
#include "support/test_support.h"
#include "tools/child_process.h"
#include "tools/tool_test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFfmpeg = "/opt/tools/ffmpeg";

// The arguments after the input are the same for every mp3 case: first audio stream only, no
// video, and "-" to write to standard output. Rate and channel count are forced here, unlike in
// wav_tail().
std::vector<std::string> mp3_tail() {
  return {"-vn", "-map", "0:a:0", "-acodec", "libmp3lame", "-b:a", "128k",
          "-ac", "2",    "-ar",   "44100",   "-f",         "mp3",  "-"};
}
std::vector<std::string> wav_tail() { return {"-vn", "-map", "0:a:0", "-f", "wav", "-"}; }

// Takes head by value so that it can be extended and returned, while the shared tail is only read.
std::vector<std::string> command(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// One row of the table. An empty command optional marks an expected failure, and then only error
// is compared; otherwise command and content_type are.
struct StreamCase {
  std::string name;
  std::string params;
  // The expected command, or nothing when `error` is expected.
  std::optional<std::vector<std::string>> command;
  std::string content_type;
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints the parameters in a failure
// message in place of raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name << ": " << c.params; }

StreamCase success(std::string name, std::string params, std::vector<std::string> cmd, std::string type) {
  return {std::move(name), std::move(params), std::move(cmd), std::move(type), ""};
}
StreamCase failure(std::string name, std::string params, std::string error) {
  return {std::move(name), std::move(params), std::nullopt, "", std::move(error)};
}

class StreamUrl : public testing::TestWithParam<StreamCase> {
 protected:
  test::SettingsScope settings_;
};

TEST_P(StreamUrl, BuildsCommandOrReportsError) {
  const StreamCase& c = GetParam();
  // Set before the call, because the program is looked up before the format is checked; without a
  // path, each case would end in the "not found" error.
  ffmpeg_path_setting().value = kFfmpeg;
  const MethodResult result = get_stream_url(*parse_json_text(c.params));
  // Failure cases stop here, since result.value() has no meaning for them.
  if (!c.command) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error();
  // Both sides go through write_json(), so the comparison covers the full set of members and an
  // unexpected extra one fails the test too.
  const Json expected{{"command", *c.command}, {"content_type", c.content_type}, {"stream_type", "pipe"}};
  EXPECT_EQ(write_json(result.value()), write_json(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamUrl,
    testing::Values(
        success("Mp3ByDefault", R"({"file_path":"/b/a.m4b"})",
                command({kFfmpeg, "-loglevel", "error", "-i", "/b/a.m4b"}, mp3_tail()), "audio/mpeg"),
        success("Wav", R"({"file_path":"/b/a.m4b","transcode":"wav"})",
                command({kFfmpeg, "-loglevel", "error", "-i", "/b/a.m4b"}, wav_tail()), "audio/wav"),
        success("NonStringTranscodeIsMp3", R"({"file_path":"/b/a.m4b","transcode":3})",
                command({kFfmpeg, "-loglevel", "error", "-i", "/b/a.m4b"}, mp3_tail()), "audio/mpeg"),
        success("NullTranscodeIsMp3", R"({"file_path":"/b/a.m4b","transcode":null})",
                command({kFfmpeg, "-loglevel", "error", "-i", "/b/a.m4b"}, mp3_tail()), "audio/mpeg"),
        success("SeekBeforeInput", R"({"file_path":"/b/a.m4b","seek":"90"})",
                command({kFfmpeg, "-loglevel", "error", "-ss", "90", "-i", "/b/a.m4b"}, mp3_tail()), "audio/mpeg"),
        success("SeekKeptUntrimmed", R"({"file_path":"/b/a.m4b","seek":" 90","transcode":"wav"})",
                command({kFfmpeg, "-loglevel", "error", "-ss", " 90", "-i", "/b/a.m4b"}, wav_tail()), "audio/wav"),
        success("BlankSeekIsNoSeek", R"({"file_path":"/b/a.m4b","seek":" \t\u3000"})",
                command({kFfmpeg, "-loglevel", "error", "-i", "/b/a.m4b"}, mp3_tail()), "audio/mpeg"),
        success("EmptySeekIsNoSeek", R"({"file_path":"/b/a.m4b","seek":""})",
                command({kFfmpeg, "-loglevel", "error", "-i", "/b/a.m4b"}, mp3_tail()), "audio/mpeg"),
        success("NumericSeekIsNoSeek", R"({"file_path":"/b/a.m4b","seek":90})",
                command({kFfmpeg, "-loglevel", "error", "-i", "/b/a.m4b"}, mp3_tail()), "audio/mpeg"),
        success("MissingFileStillDescribed", R"({"file_path":"/no/such/file.ogg"})",
                command({kFfmpeg, "-loglevel", "error", "-i", "/no/such/file.ogg"}, mp3_tail()), "audio/mpeg"),
        success("RelativePathLikeOption", R"({"file_path":"-a.m4b"})",
                command({kFfmpeg, "-loglevel", "error", "-i", "./-a.m4b"}, mp3_tail()), "audio/mpeg"),
        success("RelativePathLikeProtocol", R"({"file_path":"concat:a.mp3|b.mp3"})",
                command({kFfmpeg, "-loglevel", "error", "-i", "./concat:a.mp3|b.mp3"}, mp3_tail()), "audio/mpeg"),
        success("PlainRelativePathUnchanged", R"({"file_path":"books/a:b.m4b"})",
                command({kFfmpeg, "-loglevel", "error", "-i", "books/a:b.m4b"}, mp3_tail()), "audio/mpeg"),
        failure("UpperCaseFormat", R"({"file_path":"/b/a.m4b","transcode":"MP3"})", "Unsupported transcode format"),
        failure("PaddedFormat", R"({"file_path":"/b/a.m4b","transcode":" mp3"})", "Unsupported transcode format"),
        failure("EmptyFormat", R"({"file_path":"/b/a.m4b","transcode":""})", "Unsupported transcode format"),
        failure("MissingFilePath", R"({"transcode":"wav"})", "Missing file_path"),
        failure("NonStringFilePath", R"({"file_path":5})", "Missing file_path"),
        failure("ParametersNotAnObject", R"(["/b/a.m4b"])", "Missing file_path")),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST(StreamUrlTool, MissingFfmpegReportedBeforeFormat) {
  test::SettingsScope settings;
  test::TempDir empty;
  // Moving into the empty directory keeps a lookup relative to the working directory from finding
  // a program by chance.
  test::WorkingDirectoryScope cwd(empty.path());
  plugin_dir_setting().value = (empty / "plugins/this").string();
  // The second entry also has an unsupported format, yet the same error is expected: this pins the
  // order of the two checks.
  for (const char* params : {R"({"file_path":"/b/a.m4b"})", R"({"file_path":"/b/a.m4b","transcode":"ogg"})"}) {
    const MethodResult result = get_stream_url(*parse_json_text(params));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "FFmpeg not found in plugin directory");
  }
  // An empty configured path, or one holding a NUL, names no program.
  for (const std::string configured : {std::string(), std::string("/usr/bin/ffmpeg\0-x", 18)}) {
    // The length 18 covers the 15 characters of the path, the NUL and the two characters after it.
    // Built without a length, the string would end at the NUL and name a usual ffmpeg location.
    ffmpeg_path_setting().value = configured;
    const MethodResult result = get_stream_url(*parse_json_text(R"({"file_path":"/b/a.m4b"})"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "FFmpeg not found in plugin directory");
  }
}

TEST(StreamUrlTool, FoundFfmpegLeadsCommand) {
  test::SettingsScope settings;
  test::TempDir root;
  test::WorkingDirectoryScope cwd(root.path());
  // The script sits in a sibling of the configured plugin directory, so the lookup has to reach
  // beyond plugins/this. It is never run here; only its path is compared.
  test::write_script(root / "plugins/brellomix/bin/ffmpeg", "exit 0\n");
  plugin_dir_setting().value = (root / "plugins/this").string();
  const MethodResult result = get_stream_url(*parse_json_text(R"({"file_path":"/b/a.m4b"})"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value()["command"][0], (root / "plugins/brellomix/bin/ffmpeg").string());
}

// The expected stream as ffprobe reports it. ffprobe's JSON gives the sample rate as text and the
// channel count as a number, hence the two types.
struct DecodeCase {
  std::string name;
  std::string transcode;
  std::string codec_name;
  std::string sample_rate;
  int channels;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class StreamUrlRealFfmpeg : public testing::TestWithParam<DecodeCase> {};

// The host runs the command as it stands; what it writes must decode as the content type says.
TEST_P(StreamUrlRealFfmpeg, CommandWritesDecodableAudio) {
  const DecodeCase& c = GetParam();
  test::SettingsScope settings;
  test::TempDir dir;
  test::WorkingDirectoryScope cwd(dir.path());
  fs::create_directories(dir / "plugins/this");
  // The link puts the installed ffmpeg where the plugin lookup will find it, so this test needs
  // both /usr/bin/ffmpeg and /usr/bin/ffprobe.
  fs::create_symlink("/usr/bin/ffmpeg", dir / "plugins/this/ffmpeg");
  plugin_dir_setting().value = (dir / "plugins/this").string();
  // A relative name that would read as an option.
  test::copy_fixture("tone.flac", dir.path(), "-tone.flac");
  const MethodResult result =
      get_stream_url(Json{{"file_path", "-tone.flac"}, {"transcode", c.transcode}, {"seek", "0.25"}});
  ASSERT_TRUE(result.ok()) << result.error();
  // The command names its input relative to the working directory, so cwd must stay in force until
  // this run ends. The two minutes bound a run that hangs.
  const std::optional<CapturedRun> run =
      run_capturing_output(result.value()["command"].get<std::vector<std::string>>(), std::chrono::minutes(2));
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->exit_status, 0) << run->standard_error;
  ASSERT_FALSE(run->standard_output.empty());
  // The neutral .bin name gives ffprobe no hint, so the format has to be recognised from the
  // bytes.
  test::write_file(dir / "out.bin", run->standard_output);

  const std::optional<CapturedRun> probe = run_capturing_output(
      {"/usr/bin/ffprobe", "-v", "error", "-print_format", "json", "-show_streams", (dir / "out.bin").string()},
      std::chrono::minutes(2));
  ASSERT_TRUE(probe.has_value());
  ASSERT_EQ(probe->exit_status, 0) << probe->standard_error;
  const Json stream = (*parse_json_text(probe->standard_output))["streams"][0];
  EXPECT_EQ(stream["codec_name"], c.codec_name);
  EXPECT_EQ(stream["sample_rate"], c.sample_rate);
  EXPECT_EQ(stream["channels"], c.channels);
}

// The mp3 command forces two channels. The wav command sets neither rate nor channels, so 44100
// and 1 come from the fixture, and pcm_s16le is ffmpeg's default codec for wav.
INSTANTIATE_TEST_SUITE_P(Formats, StreamUrlRealFfmpeg,
                         testing::Values(DecodeCase{"Mp3", "mp3", "mp3", "44100", 2},
                                         DecodeCase{"Wav", "wav", "pcm_s16le", "44100", 1}),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// Here the path is set with the configure method, as a host would do it, and no setting is touched
// directly. Success gives status 0 with the result as text; failure gives -1 with an object
// holding the error.
TEST(StreamUrlBoundary, ThroughTheLoadedLibrary) {
  const test::PluginLibrary& plugin = test::plugin();
  EXPECT_EQ(plugin.invoke("configure", R"({"ffmpeg_path":"/x/ffmpeg"})").status, 0);
  const test::PluginLibrary::Result ok =
      plugin.invoke("get_stream_url", R"({"file_path":"/b/a.wav","transcode":"wav"})");
  EXPECT_EQ(ok.status, 0);
  // This is a comparison of exact text, so the order of the members and the absence of spaces
  // count as well.
  EXPECT_EQ(ok.text,
            R"({"command":["/x/ffmpeg","-loglevel","error","-i","/b/a.wav","-vn","-map","0:a:0","-f","wav","-"],)"
            R"("content_type":"audio/wav","stream_type":"pipe"})");
  const test::PluginLibrary::Result bad =
      plugin.invoke("get_stream_url", R"({"file_path":"/b/a.wav","transcode":"ogg"})");
  EXPECT_EQ(bad.status, -1);
  EXPECT_EQ(bad.text, R"({"error":"Unsupported transcode format"})");
}

}  // namespace
}  // namespace vornelle
