/*
 * Runs run_probe_stage with a temporary plugin directory whose ffprobe and ffmpeg are shell
 * scripts or links to the installed programs, and checks the JSON record it edits. The fixture
 * registers that directory through initialize, and the scripts exchange data with the tests
 * through files beside themselves: the report and exit status go in, the arguments and run marks
 * come out. Table tests cover how a report is merged and how a path is passed on, and single tests
 * cover when each tool runs, the deadline and unusual files. The last group uses the real
 * programs, partly through extract_metadata and from many threads at once.
 */
#include "extract/probe_stage.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "extract/extract_metadata.h"
#include "lib/json_text.h"
#include "settings/host_queries.h"
#include "support/test_support.h"
#include "tools/tool_test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;

// ffprobe and ffmpeg stand-ins in a plugin directory: each records its arguments, one per
// line, and counts its runs; ffprobe prints the file "report" and exits with "status";
// ffmpeg writes "picture" (when present) to its last argument and exits with "ffmpeg_status".
constexpr const char* kFakeFfprobe = R"(here=$(dirname "$0")
printf '%s\n' "$@" > "$here/ffprobe.args"
echo run >> "$here/ffprobe.runs"
cat "$here/report"
exit $(cat "$here/status")
)";
// The empty for loop walks the arguments and leaves the final one, the output path, in `last`.
// Without an ffmpeg_status file the echo supplies 0, so a successful run needs no setup; without a
// picture the script still exits 0 but writes no output.
constexpr const char* kFakeFfmpeg = R"(here=$(dirname "$0")
printf '%s\n' "$@" > "$here/ffmpeg.args"
for last; do :; done
[ -e "$here/picture" ] && cat "$here/picture" > "$last"
exit $(cat "$here/ffmpeg_status" 2>/dev/null || echo 0)
)";

class ProbeStageTest : public testing::Test {
 protected:
  // The default report is an empty JSON object with status 0, which is what the argument tests run
  // with, as they set no report of their own.
  void SetUp() override {
    fs::create_directories(book_dir());
    write_script(plugin_dir() / "ffprobe", kFakeFfprobe);
    write_script(plugin_dir() / "ffmpeg", kFakeFfmpeg);
    set_report("{}", 0);
    ASSERT_TRUE(initialize(Json{{"plugin_path", plugin_dir().string()}}).ok());
  }

  fs::path plugin_dir() const { return root_ / "plugins/this"; }
  fs::path book_dir() const { return root_ / "books"; }
  // No test creates a.m4b. A path that does not exist is still handed to ffprobe, unlike the
  // device and the directory in NoToolRunsOnAFileThatIsNotRegular.
  std::string book() const { return (book_dir() / "a.m4b").string(); }

  static void write_script(const fs::path& path, const char* body) { test::write_script(path, body); }
  // The script reads both files when it runs, so a test may replace the defaults from SetUp at any
  // point before the stage starts.
  void set_report(const std::string& report, int status) const {
    test::write_file(plugin_dir() / "report", report);
    test::write_file(plugin_dir() / "status", std::to_string(status));
  }
  std::string ffprobe_args() const { return test::read_file(plugin_dir() / "ffprobe.args"); }
  // These two checks look for marks left by the scripts in the plugin directory. They say nothing
  // about the real programs, or about an ffmpeg configured elsewhere, since neither writes a mark
  // here.
  bool ffprobe_ran() const { return fs::exists(plugin_dir() / "ffprobe.runs"); }
  bool ffmpeg_ran() const { return fs::exists(plugin_dir() / "ffmpeg.args"); }

  // Members are destroyed in reverse order, so the working directory and settings scopes end
  // before the temporary directory does. cwd_ also reads root_ while being built, so root_ must
  // stay first.
  test::TempDir root_;
  test::SettingsScope settings_;
  test::WorkingDirectoryScope cwd_{root_.path()};
};

// `record` is the JSON before the stage and `expected` the exact text after it. Because text is
// compared, key order and number form count: 99.0 would not match 99.
struct ReportCase {
  std::string name;
  std::string record;
  std::string report;
  int status;
  std::string expected;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second testing::Test base.
class ProbeReport : public ProbeStageTest, public testing::WithParamInterface<ReportCase> {};

TEST_P(ProbeReport, MergesReportIntoRecord) {
  const ReportCase& c = GetParam();
  set_report(c.report, c.status);
  // The parse result is dereferenced unchecked, so the record text of a new case must be valid
  // JSON.
  Json record = *parse_json_text(c.record);
  run_probe_stage(book(), /*extract_cover=*/false, /*cover_found=*/false, record);
  EXPECT_EQ(write_json(record), c.expected);
  // Many cases expect an unchanged record, which would also be the outcome if ffprobe had never
  // started; this check rules that out.
  EXPECT_TRUE(ffprobe_ran());
}

// Its keys are already in the order write_json produces, so the same text serves as input and as
// the expected result of the cases that take nothing.
constexpr const char* kFresh = R"({"duration":0.0,"format":"m4b"})";
// Carries eight tags, of which four are taken; genre, comment, album_artist and date must not
// appear in the record.
constexpr const char* kFullReport = R"({"format":{"duration":"12.5","tags":{"title":"T","artist":"A","album":"B",
  "description":"D","genre":"G","comment":"C","album_artist":"AA","date":"2001"}},"streams":[]})";

// When several tags feed one field, the first key in byte order wins. "TITLE" sorts before
// "title", so the title is "A"; "nam" precedes "name" and "title", giving "M", and "desc" precedes
// "description" and "synopsis", giving "E". A key repeated exactly keeps its last value. The
// report's duration counts only as text: the number 12 gives 0.0, as do "N/A" and a missing
// member. Infinity and NaN are written as null because JSON has no form for them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeReport,
    testing::Values(
        ReportCase{"FillsDurationAndFourTexts", kFresh, kFullReport, 0,
                   R"({"album":"B","artist":"A","description":"D","duration":12.5,"format":"m4b","title":"T"})"},
        ReportCase{"KeepsWhatTagsGave", R"({"duration":100.2,"title":"","artist":"X"})", kFullReport, 0,
                   R"({"album":"B","artist":"X","description":"D","duration":100.2,"title":""})"},
        ReportCase{"IntegerZeroDurationReplaced", R"({"duration":0})", R"({"format":{"duration":"99.0"}})", 0,
                   R"({"duration":99.0})"},
        ReportCase{"NonNumericDurationReplaced", R"({"duration":"x"})", R"({"format":{"duration":"3"}})", 0,
                   R"({"duration":3.0})"},
        ReportCase{"NonZeroExitTakesNothing", kFresh, kFullReport, 1, kFresh},
        ReportCase{"NonJsonTakesNothing", kFresh, "Invalid data found when processing input", 0, kFresh},
        ReportCase{"EmptyOutputTakesNothing", kFresh, "", 0, kFresh},
        ReportCase{"InvalidUtf8TakesNothing", kFresh, "{\"format\":{\"tags\":{\"title\":\"\xff\"}}}", 0, kFresh},
        ReportCase{"RootNotObjectTakesNothing", kFresh, "[1,2]", 0, kFresh},
        ReportCase{"NoFormatTakesNothing", kFresh, R"({"streams":[]})", 0, kFresh},
        ReportCase{"NotApplicableDurationIsZero", R"({"duration":0.0})", R"({"format":{"duration":"N/A"}})", 0,
                   R"({"duration":0.0})"},
        ReportCase{"MissingDurationIsZero", R"({})", R"({"format":{}})", 0, R"({"duration":0.0})"},
        ReportCase{"NumericDurationMemberIsZero", R"({})", R"({"format":{"duration":12}})", 0, R"({"duration":0.0})"},
        ReportCase{"InfiniteDurationIsNull", R"({"duration":0.0})", R"({"format":{"duration":"inf"}})", 0,
                   R"({"duration":null})"},
        ReportCase{"NanDurationIsNull", R"({"duration":0.0})", R"({"format":{"duration":"NaN"}})", 0,
                   R"({"duration":null})"},
        ReportCase{"UpperCaseKeySortsFirst", kFresh, R"({"format":{"tags":{"title":"B","TITLE":"A"}}})", 0,
                   R"({"duration":0.0,"format":"m4b","title":"A"})"},
        ReportCase{"DuplicateKeyLastWins", kFresh, R"({"format":{"tags":{"artist":"First","artist":"Second"}}})", 0,
                   R"({"artist":"Second","duration":0.0,"format":"m4b"})"},
        ReportCase{"AliasesInByteOrder", kFresh,
                   R"({"format":{"tags":{"synopsis":"S","description":"D","desc":"E","name":"N","nam":"M",
                     "title":"T","artist":"A","art":"R","album":"B","alb":"L"}}})",
                   0, R"({"album":"L","artist":"R","description":"E","duration":0.0,"format":"m4b","title":"M"})"},
        ReportCase{"SynopsisLosesToDescription", kFresh, R"({"format":{"tags":{"synopsis":"S","description":"D"}}})", 0,
                   R"({"description":"D","duration":0.0,"format":"m4b"})"},
        ReportCase{"GenreAndCommentNeverTaken", kFresh, R"({"format":{"tags":{"genre":"G","comment":"C"}}})", 0,
                   kFresh},
        ReportCase{"NonTextValueIsEmptyText", kFresh, R"({"format":{"tags":{"title":7}}})", 0,
                   R"({"duration":0.0,"format":"m4b","title":""})"},
        ReportCase{"UnicodeKeyLowerCased", kFresh, R"({"format":{"tags":{"ALBUM":"Ä"}}})", 0,
                   R"({"album":"Ä","duration":0.0,"format":"m4b"})"},
        ReportCase{"TagsNotObjectIgnored", kFresh, R"({"format":{"duration":"2","tags":["title"]}})", 0,
                   R"({"duration":2.0,"format":"m4b"})"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

struct ArgumentCase {
  std::string name;
  std::string file_path;
  std::string passed_as;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name << ": " << c.file_path; }

class ProbeArguments : public ProbeStageTest, public testing::WithParamInterface<ArgumentCase> {};

// The script prints one argument per line, so comparing the whole file catches an added, missing
// or reordered option, and also a path with a space being split in two.
TEST_P(ProbeArguments, RunsFfprobeWithExactVector) {
  Json record = Json::object();
  run_probe_stage(GetParam().file_path, false, false, record);
  EXPECT_EQ(ffprobe_args(),
            "-v\nquiet\n-print_format\njson\n-show_format\n-show_streams\n" + GetParam().passed_as + "\n");
}

// A leading dash, or a colon with no slash before it, is expected to gain "./" so that ffprobe
// takes the text as a file name. In "books/a:b.m4b" the slash comes first, so the path passes
// unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, ProbeArguments,
                         testing::Values(ArgumentCase{"Absolute", "/books/-a b.m4b", "/books/-a b.m4b"},
                                         ArgumentCase{"Relative", "books/a:b.m4b", "books/a:b.m4b"},
                                         ArgumentCase{"LooksLikeOption", "-show_entries", "./-show_entries"},
                                         ArgumentCase{"LooksLikeProtocol", "concat:a.mp3|b.mp3",
                                                      "./concat:a.mp3|b.mp3"}),
                         [](const testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

// The title "P" shows whether the report was merged, and the png video stream gives the cover
// stage something to extract.
constexpr const char* kPictureReport =
    R"({"format":{"tags":{"title":"P"}},"streams":[{"codec_type":"video","codec_name":"png"}]})";

// The gate needs both a title key, here with an empty value, and a cover already found. The next
// two tests show that either one alone still lets ffprobe run.
TEST_F(ProbeStageTest, GateSkipsEverythingWhenTitleAndCoverArePresent) {
  set_report(kPictureReport, 0);
  Json record{{"title", ""}};
  run_probe_stage(book(), true, true, record);
  EXPECT_FALSE(ffprobe_ran());
  EXPECT_EQ(write_json(record), R"({"title":""})");
}

TEST_F(ProbeStageTest, RunsForTitleWithoutCoverAndHandsStreamsToCoverStage) {
  set_report(kPictureReport, 0);
  test::write_file(plugin_dir() / "picture", "\x89PNG fake");
  Json record{{"title", "Tagged"}};
  run_probe_stage(book(), true, false, record);
  EXPECT_TRUE(ffprobe_ran());
  EXPECT_TRUE(ffmpeg_ran());
  const std::string cover = (book_dir() / "cover.png").string();
  // The existing title wins over "P", and the duration is filled with 0.0 because this report has
  // none. write_json on the path adds the quotes and any escapes it needs inside the expected
  // JSON.
  EXPECT_EQ(write_json(record), R"({"cover_url":)" + write_json(cover) + R"(,"duration":0.0,"title":"Tagged"})");
  EXPECT_EQ(test::read_file(cover), "\x89PNG fake");
}

// The record starts without a title, so the gate stays open and "P" is merged in both rounds. The
// ffmpeg mark would outlast its round, so one check after the loop covers both.
TEST_F(ProbeStageTest, NoCoverStageWhenCoverFoundOrNotWanted) {
  set_report(kPictureReport, 0);
  for (const auto [extract_cover, cover_found] : {std::pair{true, true}, std::pair{false, false}}) {
    Json record = Json::object();
    run_probe_stage(book(), extract_cover, cover_found, record);
    EXPECT_EQ(record.value("title", ""), "P");
    EXPECT_FALSE(record.contains("cover_url"));
  }
  EXPECT_FALSE(ffmpeg_ran());
}

TEST_F(ProbeStageTest, NoCoverStageWhenReportUnusable) {
  set_report("not json", 0);
  Json record = Json::object();
  run_probe_stage(book(), true, false, record);
  EXPECT_TRUE(ffprobe_ran());
  EXPECT_FALSE(ffmpeg_ran());
}

// The streams reach the cover stage even when the report has no format object. An attached_pic
// flag is enough to select the stream without a codec_type, and codec mjpeg leads to the name
// cover.jpg.
TEST_F(ProbeStageTest, CoverStageRunsWithoutFormat) {
  set_report(R"({"streams":[{"disposition":{"attached_pic":1},"codec_name":"mjpeg"}]})", 0);
  test::write_file(plugin_dir() / "picture", "\xff\xd8 fake");
  Json record = Json::object();
  run_probe_stage(book(), true, false, record);
  EXPECT_EQ(record["cover_url"], (book_dir() / "cover.jpg").string());
}

// Without ffprobe there is no report and so no stream list, which keeps ffmpeg from running
// although it is present and a cover is wanted.
TEST_F(ProbeStageTest, MissingFfprobeRunsNothing) {
  fs::remove(plugin_dir() / "ffprobe");
  set_report(kPictureReport, 0);
  Json record{{"duration", 0.0}};
  run_probe_stage(book(), true, false, record);
  EXPECT_EQ(write_json(record), R"({"duration":0.0})");
  EXPECT_FALSE(ffmpeg_ran());
}

TEST_F(ProbeStageTest, ConfiguredFfmpegPathUsedForCover) {
  set_report(kPictureReport, 0);
  const fs::path other = root_ / "configured/ffmpeg";
  write_script(other, kFakeFfmpeg);
  test::write_file(other.parent_path() / "picture", "configured");
  ASSERT_TRUE(configure(Json{{"ffmpeg_path", other.string()}}).ok());
  Json record = Json::object();
  run_probe_stage(book(), true, false, record);
  // The configured copy writes its marks and finds its picture in its own directory, so no mark
  // may appear in the plugin directory. The bytes "configured" are no image, yet the file is
  // cover.png: the extension follows the codec name in the report.
  EXPECT_FALSE(ffmpeg_ran());
  EXPECT_EQ(test::read_file(book_dir() / "cover.png"), "configured");
}

// An ffprobe that never ends is killed at the deadline; the record stays as it was and no
// cover stage runs.
TEST_F(ProbeStageTest, HangingFfprobeIsKilledAtTheDeadline) {
  // The mark is written first, to prove that the script started. With exec, sleep takes over the
  // shell's own process, so the kill reaches the sleeper itself instead of a shell waiting for it.
  write_script(plugin_dir() / "ffprobe", "echo run >> \"$(dirname \"$0\")/ffprobe.runs\"\nexec sleep 1000\n");
  set_report(kPictureReport, 0);
  Json record{{"duration", 0.0}};
  run_probe_stage(book(), true, false, record,
                  ChildTimeLimits{std::chrono::milliseconds(300), std::chrono::seconds(1)});
  EXPECT_TRUE(ffprobe_ran());
  EXPECT_EQ(write_json(record), R"({"duration":0.0})");
  EXPECT_FALSE(ffmpeg_ran());
}

// Only regular files go to the tools: a FIFO would block them and a device feed them for ever.
TEST_F(ProbeStageTest, NoToolRunsOnAFileThatIsNotRegular) {
  set_report(kPictureReport, 0);
  // The link has an ordinary audio name but leads to a character device, so a check that did not
  // follow links would miss what it really is.
  fs::create_symlink("/dev/zero", book_dir() / "zero.mp3");
  fs::create_directory(book_dir() / "dir.m4b");
  for (const char* name : {"zero.mp3", "dir.m4b"}) {
    Json record = Json::object();
    run_probe_stage((book_dir() / name).string(), true, false, record);
    // Not even a 0.0 duration is added, since that comes from merging a report and ffprobe never
    // ran.
    EXPECT_EQ(write_json(record), "{}") << name;
  }
  EXPECT_FALSE(ffprobe_ran());
}

// The base SetUp must run first, as it creates the plugin directory and registers it. The scripts
// are then removed, because a link cannot be created over an existing name. These tests need both
// programs installed in /usr/bin.
class ProbeStageRealTools : public ProbeStageTest {
 protected:
  void SetUp() override {
    ProbeStageTest::SetUp();
    fs::remove(plugin_dir() / "ffprobe");
    fs::remove(plugin_dir() / "ffmpeg");
    fs::create_symlink("/usr/bin/ffprobe", plugin_dir() / "ffprobe");
    fs::create_symlink("/usr/bin/ffmpeg", plugin_dir() / "ffmpeg");
  }
};

TEST_F(ProbeStageRealTools, Id3v1OnlyMp3GetsTextsFromFfprobe) {
  const fs::path mp3 = test::copy_fixture("id3v1_only.mp3", book_dir());
  Json record{{"duration", 0.0}, {"format", "mp3"}};
  run_probe_stage(mp3.string(), true, false, record);
  EXPECT_EQ(record["title"], "Only In Version One");
  EXPECT_EQ(record["artist"], "V1 Artist");
  EXPECT_EQ(record["album"], "V1 Album");
  EXPECT_NEAR(record["duration"].get<double>(), 1.0, 0.1);
  // A cover was asked for, so the missing key shows that a file without a picture yields no
  // cover_url.
  EXPECT_FALSE(record.contains("cover_url"));
}

// Relative names that ffprobe would read as a protocol naming another file
// probe the file they name, which does not exist here, and never a.mp3.
TEST_F(ProbeStageRealTools, RelativePathsNeverReachAnotherFile) {
  // The fixture makes root_ the working directory, so a protocol reading of the names below would
  // open this very file and bring its title into the record.
  test::copy_fixture("id3v1_only.mp3", root_.path(), "a.mp3");
  for (const char* path : {"concat:a.mp3", "file:a.mp3", "subfile,,start,0,end,0,,:a.mp3"}) {
    Json record{{"duration", 0.0}};
    run_probe_stage(path, false, false, record);
    EXPECT_EQ(write_json(record), R"({"duration":0.0})") << path;
  }
  // The control: the plain relative name does reach the file, so the unchanged records above are
  // not merely the result of a wrong directory.
  Json record{{"duration", 0.0}};
  run_probe_stage("a.mp3", false, false, record);
  EXPECT_EQ(record.value("title", ""), "Only In Version One");
}

TEST_F(ProbeStageRealTools, M4bCoverCopiedByFfmpeg) {
  const fs::path m4b = test::copy_fixture("with_cover.m4b", book_dir());
  Json record{{"duration", 0.0}, {"format", "m4b"}};
  run_probe_stage(m4b.string(), true, false, record);
  const fs::path cover = book_dir() / "cover.jpg";
  EXPECT_EQ(record["cover_url"], cover.string());
  // FF D8 is how a JPEG file begins, so this checks that image data was written and not just an
  // empty file.
  EXPECT_TRUE(test::read_file(cover).starts_with("\xff\xd8"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(book_dir())) names.push_back(entry.path().filename().string());
  // The two names are the book and cover.jpg.
  EXPECT_EQ(names.size(), 2u) << "a temporary file was left behind";
}

// Through the extraction driver: the tag reader rejects the file (its extension names a
// container it does not read), so duration and cover come from ffprobe and FFmpeg.
TEST_F(ProbeStageRealTools, RejectedM4bGetsCoverThroughExtraction) {
  const fs::path book = test::copy_fixture("with_cover.m4b", book_dir(), "book.wma");
  const MethodResult result = extract_metadata(Json{{"file_path", book.string()}});
  // A fatal check, because the lines after it read the value, which a failed result does not have.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value()["cover_url"], (book_dir() / "cover.jpg").string());
  EXPECT_NEAR(result.value()["duration"].get<double>(), 1.0, 0.1);
  EXPECT_TRUE(test::read_file(book_dir() / "cover.jpg").starts_with("\xff\xd8"));
}

// Extractions on many host threads while the host changes the settings: every child is
// reaped, no descriptor is left open, and every record is right.
TEST_F(ProbeStageRealTools, ManyThreadsWithConcurrentSettingChanges) {
  // Both plugin directories hold a working ffprobe, so a worker must get the same record whichever
  // setting it meets. This one has no ffmpeg, which the changer supplies by an absolute path in
  // the same step.
  const fs::path second_plugin_dir = root_ / "plugins/second";
  fs::create_directories(second_plugin_dir);
  fs::create_symlink("/usr/bin/ffprobe", second_plugin_dir / "ffprobe");
  std::vector<fs::path> files;
  for (int i = 0; i < 16; ++i) {
    const fs::path dir = root_ / ("book" + std::to_string(i));
    fs::create_directories(dir);
    files.push_back(test::copy_fixture("id3v1_only.mp3", dir));
  }
  // Counted after the files are set up and before a thread starts, so a difference at the end
  // comes from the concurrent part.
  const int descriptors_before = test::open_descriptor_count();
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; !done; ++i) {
      const fs::path& dir = i % 2 == 0 ? second_plugin_dir : plugin_dir();
      (void)initialize(Json{{"plugin_path", dir.string()}});
      (void)configure(Json{{"ffmpeg_path", i % 2 == 0 ? "/usr/bin/ffmpeg" : "ffmpeg"}});
    }
  });
  constexpr int kRounds = 3;
  // Sized before the workers start, so the vector never reallocates and each worker writes only
  // its own slots without a lock. With three rounds, worker 2 fills indexes 6 to 8.
  std::vector<Json> records(files.size() * kRounds);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < files.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the shared vectors are captured by reference and outlive the joins below.
    workers.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        Json& record = records[i * kRounds + round];
        if (round == 0) {
          // The driver: the MP3's only tag is ID3v1, so its title must come from ffprobe.
          const MethodResult result = extract_metadata(Json{{"file_path", files[i].string()}});
          record = result.ok() ? result.value() : Json();
        } else {
          record = Json{{"duration", 0.0}};
          run_probe_stage(files[i].string(), false, false, record);
        }
      }
    });
  }
  // Workers are joined before `done` is set, so the settings keep changing as long as an
  // extraction runs. Joining the changer as well means the descriptor count below is taken with no
  // other thread of this test active.
  for (std::thread& worker : workers) worker.join();
  done = true;
  changer.join();

  for (const Json& record : records) {
    EXPECT_EQ(record.value("title", ""), "Only In Version One");
    EXPECT_NEAR(record.value("duration", 0.0), 1.0, 0.1);
  }
  EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
  // waitpid for any child returns -1 with ECHILD only when none is left: a running child would
  // give 0 and an unreaped one its process id. Clearing errno keeps an older value from passing
  // the check.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vornelle
