// How a write puts its result on disk: files that a rename cannot serve, concurrent writers,
// extended attributes, sparse files, and what a killed write leaves behind.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "write/write_helpers.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Runs write_metadata in a child process, as `uid` when given, and returns its error text, or
// "" on success.
std::string write_in_child(const Json& params, std::optional<uid_t> uid = std::nullopt) {
  return write_error_in_child(params, [uid] { return !uid || (::setgid(*uid) == 0 && ::setuid(*uid) == 0); });
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

struct PlaceCase {
  const char* name;
  std::string file_name;
  bool outgrows;           // the new tag moves the audio, so a plain save would rename
  bool read_only_directory;  // the writer owns the file but may not create names beside it
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class WriteCommitPlace : public testing::TestWithParam<PlaceCase> {};

// Every file that an in-place save can write is written, whatever its name and directory.
TEST_P(WriteCommitPlace, WritesTheFileAndLeavesNothingBeside) {
  const PlaceCase& c = GetParam();
  if (c.read_only_directory && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.mp3", dir.path(), c.file_name);
  if (c.read_only_directory) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }
  const ino_t before = inode_of(path);
  const std::string title = c.outgrows ? std::string(6000, 'T') : "Short";
  const std::string error =
      write_in_child(Json{{"file_path", path.string()}, {"title", title}},
                     c.read_only_directory ? std::optional<uid_t>(kNobody) : std::nullopt);
  EXPECT_EQ(error, "");
  EXPECT_EQ(read_tags(path, "id3v2")["title"], title);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{c.file_name});
  if (c.read_only_directory) EXPECT_EQ(inode_of(path), before) << "written in place";
}

// 79 CJK characters of three bytes each and ".mp3": 241 bytes, a legal name.
const std::string kLongName = [] {
  std::string name;
  for (int i = 0; i < 79; ++i) name += "\xe6\x9b\xb8";
  return name + ".mp3";
}();

INSTANTIATE_TEST_SUITE_P(Places, WriteCommitPlace,
                         testing::Values(PlaceCase{"long_name_outgrowing", kLongName, true, false},
                                         PlaceCase{"long_name_fitting", kLongName, false, false},
                                         PlaceCase{"read_only_directory_outgrowing", "a.mp3", true, true},
                                         PlaceCase{"read_only_directory_fitting", "a.mp3", false, true}),
                         [](const testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

// Two processes writing different fields of one file: writers take turns, so neither update is
// lost, however their reads and commits interleave.
TEST(WriteConcurrency, TwoProcessesWritingOneFileKeepBothFields) {
  for (int round = 0; round < 12; ++round) {
    TempDir dir;
    const fs::path path = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
    // Values long enough that each commit renames a new file over the path.
    const std::string title(4000 + round, 't');
    const std::string artist(5000 + round, 'a');
    const pid_t first = ::fork();
    if (first == 0) {
      const MethodResult r = write_metadata(Json{{"file_path", path.string()}, {"title", title}});
      ::_exit(r.ok() ? 0 : 1);
    }
    const pid_t second = ::fork();
    if (second == 0) {
      const MethodResult r = write_metadata(Json{{"file_path", path.string()}, {"artist", artist}});
      ::_exit(r.ok() ? 0 : 1);
    }
    int status_first = 0;
    int status_second = 0;
    ::waitpid(first, &status_first, 0);
    ::waitpid(second, &status_second, 0);
    ASSERT_TRUE(WIFEXITED(status_first) && WEXITSTATUS(status_first) == 0) << "round " << round;
    ASSERT_TRUE(WIFEXITED(status_second) && WEXITSTATUS(status_second) == 0) << "round " << round;
    const Json tags = read_tags(path, "id3v2");
    ASSERT_EQ(tags["title"], title) << "round " << round << ": the title was lost";
    ASSERT_EQ(tags["artist"], artist) << "round " << round << ": the artist was lost";
  }
}

// Another program renames a new file over the path while a write is between its read and its
// save: the write fails and the other program's file stays. The write is held there by its own
// diagnostic line, which blocks on a full pipe as standard error.
TEST(WriteReplaced, FileReplacedAfterTheReadFailsAsChangedOnDisk) {
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  if (capacity < (1 << 20)) GTEST_SKIP() << "cannot enlarge a pipe here";
  // The params line fits into the pipe; the title line that follows the read does not.
  const std::string title(600000, 'r');
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    const MethodResult r = write_metadata(Json{{"file_path", path.string()}, {"title", title}});
    ::_exit(r.ok() ? 0 : r.error() == "Failed to save tags: The file changed on disk after it was read" ? 1 : 2);
  }
  ::close(fds[1]);
  struct KillOnFailure {
    pid_t pid;
    ~KillOnFailure() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } guard{child};
  // More than the params line is queued only once the write is inside its title line.
  int queued = 0;
  for (int wait = 0; wait < 10000 && queued <= static_cast<int>(title.size()) + 100000; ++wait) {
    ::usleep(1000);
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &queued), 0);
  }
  ASSERT_GT(queued, static_cast<int>(title.size()) + 100000) << "the write never reached its title line";
  const std::string replacement = read_file(fixture_dir() / "w_tone.mp3") + "replaced";
  write_file(dir / "other", replacement);
  fs::rename(dir / "other", path);
  char buffer[65536];
  while (::read(fds[0], buffer, sizeof buffer) > 0) {
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  guard.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the write did not fail as changed on disk";
  EXPECT_TRUE(read_file(path) == replacement);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.mp3"});
}

// An access ACL granting uid 65534 read and write: version 2, then (tag, permissions, id).
std::string access_acl() {
  std::string acl;
  auto put = [&acl](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{
           {0x01, 6, 0xFFFFFFFF}, {0x02, 6, kNobody}, {0x04, 4, 0xFFFFFFFF}, {0x10, 6, 0xFFFFFFFF},
           {0x20, 4, 0xFFFFFFFF}}) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return acl;
}

std::optional<std::string> xattr_of(const fs::path& path, const char* name) {
  char value[1024];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

TEST(WriteExtendedAttributes, RenameCommitKeepsUserAttributesAndTheAcl) {
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.flac", dir.path(), "a.flac");
  if (::setxattr(path.c_str(), "user.origin", "library", 7, 0) != 0) GTEST_SKIP() << "no user attributes here";
  const std::string acl = access_acl();
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << strerror(errno);
  const ino_t before = inode_of(path);
  EXPECT_EQ(write_in_child(Json{{"file_path", path.string()}, {"title", std::string(20000, 'x')}}), "");
  EXPECT_NE(inode_of(path), before) << "expected the rename commit";
  EXPECT_EQ(xattr_of(path, "user.origin"), "library");
  EXPECT_EQ(xattr_of(path, "system.posix_acl_access"), acl);
  EXPECT_EQ(read_tags(path, "vorbis")["title"], std::string(20000, 'x'));
}

// An attribute the writer may read but not set (a security attribute, for a user without
// privileges) cannot follow a new file: the file is then written in place and keeps it.
TEST(WriteExtendedAttributes, AttributeThatCannotBeCopiedMakesTheCommitInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set a security attribute";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const fs::path path = copy_fixture("w_tone.flac", dir.path(), "a.flac");
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  if (::setxattr(path.c_str(), "security.vornelle", "x", 1, 0) != 0) GTEST_SKIP() << "no security attributes here";
  const ino_t before = inode_of(path);
  EXPECT_EQ(write_in_child(Json{{"file_path", path.string()}, {"title", std::string(20000, 'y')}}, kNobody), "");
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(xattr_of(path, "security.vornelle"), "x");
  EXPECT_EQ(read_tags(path, "vorbis")["title"], std::string(20000, 'y'));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.flac"});
}

TEST(WriteSparseFile, RenameCommitCopiesOnlyTheData) {
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
  constexpr long kHole = 64L << 20;
  fs::resize_file(path, fs::file_size(path) + kHole);  // a long run of zeros that was never written
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  if (before.st_blocks * 512 > kHole / 2) GTEST_SKIP() << "this file system does not keep holes";
  EXPECT_EQ(write_in_child(Json{{"file_path", path.string()}, {"title", std::string(8000, 's')}}), "");
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "expected the rename commit";
  EXPECT_LT(after.st_blocks * 512, 4L << 20) << "the hole was filled";
  EXPECT_EQ(read_tags(path, "id3v2")["title"], std::string(8000, 's'));
}

// A tag that sits at the end and grows moves no audio: only the tail is rewritten, in place.
TEST(WriteTailTag, GrowingMp4TagAfterTheAudioRewritesOnlyTheTail) {
  TempDir dir;
  const fs::path path = dir / "a.m4b";
  int status = 0;
  run_command("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=20 -c:a aac "
              "-f mp4 " + shell_quote(path.string()) + " 2>&1",
              &status);
  ASSERT_EQ(status, 0);
  const std::string before = read_file(path);
  const size_t moov = before.rfind("moov") - 4;
  ASSERT_GT(moov, before.find("mdat")) << "expected the movie header last";
  const ino_t inode = inode_of(path);
  EXPECT_EQ(write_in_child(Json{{"file_path", path.string()}, {"title", std::string(600, 'g')}}), "");
  const std::string after = read_file(path);
  EXPECT_EQ(inode_of(path), inode) << "the file was copied";
  EXPECT_GT(after.size(), before.size());
  EXPECT_TRUE(after.compare(0, moov, before, 0, moov) == 0) << "bytes before the tag changed";
  EXPECT_EQ(read_tags(path, "mp4")["title"], std::string(600, 'g'));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.m4b"});
}

// A write killed while it stages the new file leaves nothing beside the file, even before the
// file is next touched.
TEST(WriteKilled, StagedFileHasNoNameUntilItIsPublished) {
  int status = 0;
  run_command("strace -V 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
  const std::string before = read_file(path);
  const Json params = {{"file_path", path.string()}, {"title", std::string(8000, 'k')}};
  // The first fsync is the staged copy's, after all its bytes were written.
  run_command("strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:signal=SIGKILL:when=1 " +
                  shell_quote(VORNELLE_INVOKE_PATH) + " write_metadata " + shell_quote(params.dump()) +
                  " >/dev/null 2>&1",
              &status);
  EXPECT_NE(status, 0) << "the write was not killed";
  EXPECT_TRUE(read_file(path) == before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.mp3"});
}

}  // namespace
}  // namespace vornelle::test
