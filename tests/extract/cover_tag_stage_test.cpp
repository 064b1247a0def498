/*
 * Tests the step that turns a picture from an audio file's tag into a cover file beside it and
 * reports the path in the record as cover_url. A table fixes how the extension follows from the
 * media type or the first bytes. The other tests run the stage in temporary directories: a cover
 * already there wins, unusable input leaves the record without a cover, and an interrupted write
 * leaves no file. The last two run many threads and then many processes over the same directories,
 * where the callers must agree on a single cover.
 */
#include "extract/cover_tag_stage.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The 8-byte PNG signature and 14 bytes of filler, 22 in all: enough to be recognised by its first
// bytes, though no decoder would accept it.
const std::string kPng("\x89PNG\r\n\x1A\n rest of a png", 22);

// A mime_type of nullopt means the tag states no type, and the bytes decide. An empty string is a
// stated type that matches nothing, so it gives "jpg" even when the data is a PNG.
struct ExtensionCase {
  const char* name;
  std::optional<std::string> mime_type;
  std::string data;
  const char* extension;
};

// Without this, gtest would describe a failing case by the raw bytes of the struct.
void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.name; }

class CoverExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(CoverExtension, FollowsTheMediaTypeTable) {
  const ExtensionCase& c = GetParam();
  EXPECT_EQ(cover_extension(TagPicture{c.mime_type, c.data}), c.extension);
}

// A stated type settles the matter without a look at the bytes, ignoring case but not a trailing
// space; whatever is not recognised falls back to "jpg". The TIFF signatures contain a NUL, so
// they are built with an explicit length of 4: a string made from the bare literal would stop at
// the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoverExtension,
    testing::Values(ExtensionCase{"mime_png", "image/png", "x", "png"},
                    ExtensionCase{"mime_upper_case_png", "IMAGE/PNG", "x", "png"},
                    ExtensionCase{"mime_jpeg", "image/jpeg", "x", "jpg"},
                    ExtensionCase{"mime_mixed_case_jpg", "Image/JPG", "x", "jpg"},
                    ExtensionCase{"mime_tiff", "image/tiff", "x", "tiff"},
                    ExtensionCase{"mime_bmp", "image/BMP", "x", "bmp"},
                    ExtensionCase{"mime_gif", "image/gif", "x", "gif"},
                    ExtensionCase{"mime_webp_is_other", "image/webp", "RIFF\0\0\0\0WEBP", "jpg"},
                    ExtensionCase{"mime_empty_is_other", "", kPng, "jpg"},
                    ExtensionCase{"mime_with_space_is_other", "image/png ", "x", "jpg"},
                    ExtensionCase{"mime_wins_over_bytes", "image/jpeg", kPng, "jpg"},
                    ExtensionCase{"bytes_png", std::nullopt, kPng, "png"},
                    ExtensionCase{"bytes_jpeg", std::nullopt, "\xFF\xD8\xFF\xE0", "jpg"},
                    ExtensionCase{"bytes_tiff_little_endian", std::nullopt, std::string("II*\0", 4), "tiff"},
                    ExtensionCase{"bytes_tiff_big_endian", std::nullopt, std::string("MM\0*", 4), "tiff"},
                    ExtensionCase{"bytes_bmp", std::nullopt, "BM\x36\x00", "bmp"},
                    ExtensionCase{"bytes_gif87a", std::nullopt, "GIF87a..", "gif"},
                    ExtensionCase{"bytes_gif89a", std::nullopt, "GIF89a..", "gif"},
                    ExtensionCase{"bytes_unknown_gif_version", std::nullopt, "GIF88a..", "jpg"},
                    ExtensionCase{"bytes_truncated_png", std::nullopt, "\x89PNG", "jpg"},
                    ExtensionCase{"bytes_webp", std::nullopt, "RIFF\0\0\0\0WEBP", "jpg"}),
    [](const testing::TestParamInfo<ExtensionCase>& info) { return std::string(info.param.name); });

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The file 01.mp3 is never created: the stage takes the picture as an argument and uses the audio
// path only to find the directory.
TEST(CoverTagStage, WritesThePictureBesideTheFile) {
  TempDir dir;
  Json record = Json::object();
  const std::string audio = (dir / "01.mp3").string();
  ASSERT_TRUE(run_cover_tag_stage(audio, TagPicture{"image/png", kPng}, record));
  const std::string cover = (dir / "cover.png").string();
  EXPECT_EQ(record, Json({{"cover_url", cover}}));
  EXPECT_EQ(test::read_file(cover), kPng);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"cover.png"}) << "a temporary file was left behind";
}

TEST(CoverTagStage, ReportsTheFirstExistingCoverInListOrder) {
  TempDir dir;
  for (const char* name : {"cover.bmp", "cover.tiff", "cover.webp", "cover.png"}) test::write_file(dir / name, "old");
  const std::string audio = (dir / "01.mp3").string();
  Json record = Json::object();
  // The picture is a JPEG and cover.jpg is free, yet nothing is written: of the four covers
  // present, cover.png comes first in the list and is reported.
  ASSERT_TRUE(run_cover_tag_stage(audio, TagPicture{"image/jpeg", "\xFF\xD8new"}, record));
  EXPECT_EQ(record["cover_url"], (dir / "cover.png").string());
  EXPECT_EQ(test::read_file(dir / "cover.png"), "old");
  EXPECT_FALSE(fs::exists(dir / "cover.jpg"));

  // Any kind of object counts, a directory too, and "jpeg" comes before "png".
  fs::create_directory(dir / "cover.jpeg");
  // A fresh record keeps the cover_url of the first call from standing in for the second one's
  // answer.
  record = Json::object();
  ASSERT_TRUE(run_cover_tag_stage(audio, TagPicture{std::nullopt, kPng}, record));
  EXPECT_EQ(record["cover_url"], (dir / "cover.jpeg").string());
}

// A rescan looks the cover up before the read, which then cuts the picture to its start:
// the stage reports that cover for any picture holding bytes and never writes the cut one.
TEST(CoverTagStage, ReportsTheCoverFoundBeforehandForAnyPictureWithBytes) {
  TempDir dir;
  test::write_file(dir / "cover.png", "old");
  const std::string audio = (dir / "01.mp3").string();
  const std::optional<std::string> beside = cover_beside(audio);
  ASSERT_EQ(beside, (dir / "cover.png").string());
  Json record = Json::object();
  // The literal is split because c is a hexadecimal digit and would otherwise be read as part of
  // the \xD8 escape.
  ASSERT_TRUE(run_cover_tag_stage(audio, TagPicture{"image/jpeg", "\xFF\xD8" "cut"}, beside, record));
  EXPECT_EQ(record["cover_url"], (dir / "cover.png").string());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"cover.png"});
  record = Json::object();
  // A cover known beforehand does not make up for a missing or empty picture: both calls return
  // false and leave the record empty.
  EXPECT_FALSE(run_cover_tag_stage(audio, TagPicture{"image/jpeg", ""}, beside, record));
  EXPECT_FALSE(run_cover_tag_stage(audio, std::nullopt, beside, record));
  EXPECT_EQ(record, Json::object());
  EXPECT_EQ(cover_beside((dir / "none" / "01.mp3").string()), std::nullopt);
  EXPECT_EQ(cover_beside("/"), std::nullopt);
}

// One record serves all the calls, so the last check shows that none of them added a cover_url.
TEST(CoverTagStage, NoPictureOrAnEmptyOneIsNoCover) {
  TempDir dir;
  const std::string audio = (dir / "01.mp3").string();
  Json record = Json::object();
  EXPECT_FALSE(run_cover_tag_stage(audio, TagPicture{"image/jpeg", ""}, record));
  EXPECT_TRUE(names_in(dir.path()).empty()) << "an empty picture was written";

  // The directory is consulted only once a picture was found.
  test::write_file(dir / "cover.jpg", "old");
  EXPECT_FALSE(run_cover_tag_stage(audio, std::nullopt, record));
  EXPECT_FALSE(run_cover_tag_stage(audio, TagPicture{"image/jpeg", ""}, record));
  EXPECT_EQ(record, Json::object());
}

TEST(CoverTagStage, PathWithoutParentGivesNoCover) {
  Json record = Json::object();
  // A NUL inside would cut the path to another directory.
  TempDir dir;
  fs::create_directory(dir / "a");
  // The parent here is the real directory a, then x and a NUL. A system call given a path built on
  // it would stop at the NUL and see only a/x, so a file created that way would show up in the
  // listing of a.
  EXPECT_FALSE(run_cover_tag_stage((dir / "a" / "x").string() + std::string(1, '\0') + "/01.mp3",
                                   TagPicture{"image/png", kPng}, record));
  EXPECT_TRUE(names_in(dir / "a").empty());
  EXPECT_FALSE(run_cover_tag_stage("/", TagPicture{"image/png", kPng}, record));
  EXPECT_FALSE(run_cover_tag_stage("", TagPicture{"image/png", kPng}, record));
  EXPECT_EQ(record, Json::object());
}

TEST(CoverTagStage, FailedWriteLeavesNoFile) {
  TempDir dir;
  Json record = Json::object();
  EXPECT_FALSE(run_cover_tag_stage((dir / "missing" / "01.mp3").string(), TagPicture{"image/png", kPng}, record));
  EXPECT_EQ(record, Json::object());

  // A write cut short (here by a file-size limit, in a child process) leaves neither a
  // partial cover.jpg nor the temporary file.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The limit is set in a child because it applies to the whole process and would hamper the tests
  // that follow. With SIGXFSZ ignored, a write past 4096 bytes fails with an error instead of
  // killing the child, so the stage has to handle the failure of its 100000-byte picture itself.
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    Json child_record = Json::object();
    const bool found = run_cover_tag_stage((dir / "01.mp3").string(),
                                           TagPicture{"image/jpeg", std::string(100000, 'x')}, child_record);
    // _exit skips destructors and exit handlers, so the child does not run the clean-up of the
    // TempDir it shares with the parent. The status carries the verdict: 0 only if no cover was
    // reported.
    _exit(found || child_record.contains("cover_url") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failed write was reported as a cover";
  EXPECT_TRUE(names_in(dir.path()).empty());
}


// A process killed while it writes the picture (here by the file-size limit's signal) leaves
// nothing behind: the picture has no name until it is complete.
TEST(CoverTagStage, KilledWhileWritingLeavesNothing) {
  TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The default action must be in force, since an ignored signal is inherited through fork and
    // would turn the kill into a plain write error. The process then dies at the limit with no
    // chance to run any clean-up code.
    signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    Json child_record = Json::object();
    run_cover_tag_stage((dir / "01.mp3").string(), TagPicture{"image/jpeg", std::string(100000, 'x')}, child_record);
    // Reached only if the signal did not strike, in which case the WIFSIGNALED check below fails.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the child was not stopped mid-write";
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Threads extracting many books of a few directories at once, with pictures of two kinds:
// every caller in a directory reports the same cover, and each directory ends with one.
TEST(CoverTagStage, ConcurrentCallersAgreeOnOneCoverPerDirectory) {
  TempDir root;
  constexpr int kDirectories = 4;
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  for (int d = 0; d < kDirectories; ++d) fs::create_directory(root / std::to_string(d));
  std::mutex mutex;
  std::map<int, std::set<std::string>> reported;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const TagPicture picture = t % 2 == 0 ? TagPicture{"image/png", kPng} : TagPicture{"image/jpeg", "\xFF\xD8jpeg"};
      for (int round = 0; round < kRounds; ++round) {
        // Each thread moves on by one directory a round: thread 1 visits 1, 2, 3, 0, 1 and so on.
        // Even threads bring PNGs and odd ones JPEGs, so over the rounds both kinds compete in
        // every directory.
        const int d = (t + round) % kDirectories;
        const std::string audio = (root / std::to_string(d) / (std::to_string(t) + ".mp3")).string();
        Json record = Json::object();
        // Failures are only counted here and checked once the threads are done.
        if (!run_cover_tag_stage(audio, picture, record)) ++failures;
        // Guards reported. It is taken after the stage has returned, so the lock does not
        // serialise the calls whose races are being tested.
        const std::lock_guard<std::mutex> lock(mutex);
        // A missing cover_url is recorded as "", which would count as a second answer beside the
        // real path.
        reported[d].insert(record.value("cover_url", ""));
      }
    });
  }
  // After the joins no thread touches reported any more, so it is read below without the lock.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  for (int d = 0; d < kDirectories; ++d) {
    EXPECT_EQ(reported[d].size(), 1u) << "directory " << d;
    EXPECT_EQ(names_in(root / std::to_string(d)).size(), 1u) << "directory " << d;
  }
}


// Processes scanning the same directories at once agree too, and leave one cover in each.
TEST(CoverTagStage, ConcurrentProcessesAgreeOnOneCoverPerDirectory) {
  TempDir root;
  constexpr int kDirectories = 3;
  constexpr int kProcesses = 8;
  constexpr int kRounds = 20;
  for (int d = 0; d < kDirectories; ++d) fs::create_directory(root / std::to_string(d));
  // Serves as a starting gate: nothing is ever written to the pipe, and the children block on
  // reading it until the last write end is closed.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must close its own copy of the write end. While any process holds one open, the
      // read below cannot reach end of file, and the children would wait forever.
      close(start[1]);
      char go;
      (void)!read(start[0], &go, 1);  // returns at end of file: all start together
      const TagPicture picture = p % 2 == 0 ? TagPicture{"image/png", kPng} : TagPicture{"image/jpeg", "\xFF\xD8jpeg"};
      // Memory is not shared after fork, so each child collects its answers here and hands them
      // over in a file.
      std::string reports;
      for (int round = 0; round < kRounds; ++round) {
        // Process 4, for example, visits directories 1, 2, 0, 1 and so on. In the first round
        // directory 0 gets processes 0, 3 and 6, so PNGs and a JPEG meet there at once.
        const int d = (p + round) % kDirectories;
        Json record = Json::object();
        if (!run_cover_tag_stage((root / std::to_string(d) / (std::to_string(p) + ".mp3")).string(), picture, record)) {
          _exit(1);
        }
        reports += std::to_string(d) + " " + record.value("cover_url", "") + "\n";
      }
      // The reports go to the root, outside the numbered directories, so they do not disturb the
      // count of names in each.
      test::write_file(root / ("reports-" + std::to_string(p)), reports);
      _exit(0);
    }
    children.push_back(child);
  }
  close(start[0]);
  // Closing the parent's write end opens the gate. It must come before the waitpid loop, or parent
  // and children would wait for each other.
  close(start[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Merges the children's answers by directory. Each line is a directory number and a path, split
  // at white space, so the temporary path must not contain any.
  std::map<std::string, std::set<std::string>> reported;
  for (int p = 0; p < kProcesses; ++p) {
    std::istringstream lines(test::read_file(root / ("reports-" + std::to_string(p))));
    std::string d, cover;
    while (lines >> d >> cover) reported[d].insert(cover);
  }
  for (int d = 0; d < kDirectories; ++d) {
    EXPECT_EQ(reported[std::to_string(d)].size(), 1u) << "directory " << d;
    EXPECT_EQ(names_in(root / std::to_string(d)).size(), 1u) << "directory " << d;
  }
}

}  // namespace
}  // namespace vornelle
