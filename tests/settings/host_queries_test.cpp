/*
 * Calls the JSON handlers directly to check how they judge a file name, store settings and give
 * fixed answers. run() passes the parsed text to a handler and flattens the result to one string,
 * so success and failure can be compared in the same way. Stored values are read back from
 * process-wide settings that outlive a single call, so each storing test first writes the value it
 * later expects to find unchanged.
 */
#include "settings/host_queries.h"

#include <gtest/gtest.h>

#include "lib/json_text.h"
#include "settings/settings.h"

namespace vornelle {
namespace {

// The parse result is dereferenced without a check, so params must be valid JSON. The "error: "
// prefix keeps a failure distinct from any JSON written on success.
std::string run(MethodResult (*handler)(const Json&), const std::string& params) {
  const MethodResult result = handler(*parse_json_text(params));
  return result.ok() ? write_json(result.value()) : "error: " + result.error();
}

// Copies the value while holding the setting's lock. The optional keeps "no path" apart from a
// path set to empty text.
std::optional<std::string> ffmpeg_path() {
  FfmpegPathSetting& setting = ffmpeg_path_setting();
  std::lock_guard guard(setting.lock);
  return setting.value;
}

struct DetectCase {
  const char* name;
  const char* params;
  const char* result;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class Detect : public testing::TestWithParam<DetectCase> {};

TEST_P(Detect, AnswersFromTheNameAlone) { EXPECT_EQ(run(detect, GetParam().params), GetParam().result); }

constexpr const char* kTrue = R"({"is_supported":true})";
constexpr const char* kFalse = R"({"is_supported":false})";

// Only what follows the last dot of the final path component counts: a.tar.ogg gives ogg, and
// dir/b.m4a/ still gives m4a. A dot in first place starts a name, so .flac has no extension.
INSTANTIATE_TEST_SUITE_P(
    Cases, Detect,
    testing::Values(DetectCase{"Upper", R"({"file_path":"/x/a.FLAC"})", kTrue},
                    DetectCase{"Title", R"({"file_path":"a.Flac"})", kTrue},
                    DetectCase{"Mp3IsNotSupported", R"({"file_path":"a.mp3"})", kFalse},
                    DetectCase{"DotFirst", R"({"file_path":".flac"})", kFalse},
                    DetectCase{"LastDot", R"({"file_path":"a.tar.ogg"})", kTrue},
                    DetectCase{"EndsInDot", R"({"file_path":"a."})", kFalse},
                    DetectCase{"TrailingSeparator", R"({"file_path":"dir/b.m4a/"})", kTrue},
                    DetectCase{"Missing", R"({})", "error: Missing file_path"},
                    DetectCase{"Number", R"({"file_path":1})", "error: Missing file_path"},
                    DetectCase{"NotThere", R"({"file_path":"/no/such/dir/x.wma"})", kTrue},
                    DetectCase{"Opus", R"({"file_path":"x.OPUS"})", kTrue},
                    DetectCase{"M4b", R"({"file_path":"x.m4b"})", kFalse}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Initialize, StoresOnlyStrings) {
  EXPECT_EQ(run(initialize, R"({"plugin_path":"/srv/one"})"), R"({"status":"initialized"})");
  EXPECT_EQ(read_plugin_dir(), "/srv/one");
  // A missing, numeric or null value, and even parameters that are not an object, report success
  // but leave /srv/one in place.
  for (const char* params : {"{}", R"({"plugin_path":5})", R"({"plugin_path":null})", "[]"}) {
    EXPECT_EQ(run(initialize, params), R"({"status":"initialized"})");
    EXPECT_EQ(read_plugin_dir(), "/srv/one") << params;
  }
  run(initialize, R"({"plugin_path":"/srv/two"})");
  EXPECT_EQ(read_plugin_dir(), "/srv/two");
}

TEST(Configure, StoresEmptyTextAsEmpty) {
  run(configure, R"({"ffmpeg_path":"/first"})");
  EXPECT_EQ(run(configure, R"({"ffmpeg_path":7})"), R"({"status":"configured"})");
  EXPECT_EQ(ffmpeg_path(), "/first");
  EXPECT_EQ(run(configure, R"({"ffmpeg_path":""})"), R"({"status":"configured"})");
  // Empty text is a value like any other: it replaces /first, which the number 7 had left alone.
  EXPECT_EQ(ffmpeg_path(), std::string());
  run(configure, R"({"ffmpeg_path":"/opt/ffmpeg"})");
  run(configure, R"({"other":"x"})");
  EXPECT_EQ(ffmpeg_path(), "/opt/ffmpeg");
}

TEST(FixedQueries, IgnoreTheirParameters) {
  for (const char* params : {"null", R"({"file_path":"a.flac"})", "[1]"}) {
    EXPECT_EQ(run(get_metadata_read_size, params), R"({"size":1048576})");
    EXPECT_EQ(run(get_decryption_plan, params),
              R"({"segments":[{"length":-1,"offset":0,"type":"plain"}],"total_size":null})");
  }
}

}  // namespace
}  // namespace vornelle
