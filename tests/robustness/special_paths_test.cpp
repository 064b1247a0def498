// Paths that name no audio file the ordinary way: FIFOs, devices, a NUL inside the text,
// covers too large for any tag. Each call runs in a child process with a time limit, so a
// call that hangs fails its test instead of stopping the run.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "lib/json_text.h"
#include "support/test_support.h"
#include "write/cover_embedding.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

// Runs `method` through the loaded plugin in a child process, after `initialize` with a
// plugin directory that holds FFmpeg and ffprobe; returns the result text, or nothing when
// the call did not end within 30 seconds (the child is then killed).
std::optional<std::string> invoke_in_child(const fs::path& plugin_dir, const std::string& method, const Json& params) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    plugin().invoke("initialize", write_json(Json{{"plugin_path", plugin_dir.string()}}));
    const std::string text = plugin().invoke(method, write_json(params)).text;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(2);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!ended) return std::nullopt;
  return text;
}

class SpecialPaths : public testing::Test {
 protected:
  SpecialPaths() {
    fs::create_directories(plugin_dir());
    fs::create_symlink("/usr/bin/ffprobe", plugin_dir() / "ffprobe");
    fs::create_symlink("/usr/bin/ffmpeg", plugin_dir() / "ffmpeg");
    fs::create_directories(books());
  }
  fs::path plugin_dir() const { return dir_ / "plugin"; }
  fs::path books() const { return dir_ / "books"; }
  fs::path fifo(const std::string& name) const {
    const fs::path path = books() / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    return path;
  }
  std::optional<std::string> invoke(const std::string& method, const Json& params) const {
    return invoke_in_child(plugin_dir(), method, params);
  }

  TempDir dir_;
};

TEST_F(SpecialPaths, FifoAsAudioFileGivesWhatAnUnreadableFileGives) {
  const fs::path book = fifo("book.m4a");
  EXPECT_EQ(invoke("extract_metadata", Json{{"file_path", book.string()}}), R"({"duration":0.0,"format":"m4a"})");
  EXPECT_EQ(invoke("write_metadata", Json{{"file_path", book.string()}, {"title", "T"}}),
            R"({"error":"Failed to read file (even without tags): Invalid argument"})");
}

TEST_F(SpecialPaths, DeviceBehindAnAudioNameIsNotHandedToFfprobe) {
  fs::create_symlink("/dev/zero", books() / "zero.mp3");
  EXPECT_EQ(invoke("extract_metadata", Json{{"file_path", (books() / "zero.mp3").string()}}),
            R"({"duration":0.0,"format":"mp3"})");
}

TEST_F(SpecialPaths, NulInsideFilePathNamesNoFile) {
  const fs::path book = copy_fixture("extract_cover.mp3", books(), "a.mp3");
  const std::string cut = book.string() + std::string(1, '\0') + ".m4a";
  EXPECT_EQ(invoke("extract_metadata", Json{{"file_path", cut}}), R"({"duration":0.0,"format":"m4a"})");
  EXPECT_EQ(invoke("write_metadata", Json{{"file_path", cut}, {"title", "T"}}),
            write_json(Json{{"error", "File not found: " + cut}}));
  EXPECT_EQ(invoke("get_stream_url", Json{{"file_path", cut}}),
            R"({"error":"Invalid file_path: it holds a NUL character"})");
  EXPECT_EQ(invoke("get_stream_url", Json{{"file_path", book.string()}, {"seek", std::string("9\0-i", 4)}}),
            R"({"error":"Invalid seek: it holds a NUL character"})");
  EXPECT_FALSE(fs::exists(books() / "cover.jpg"));
}

struct CoverCase {
  std::string name;
  std::string error;
};

void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }

class RefusedCover : public SpecialPaths, public testing::WithParamInterface<CoverCase> {
 protected:
  // Makes the cover file the case names, and returns the cover_path value.
  std::string make_cover() const {
    const std::string& name = GetParam().name;
    if (name == "Fifo") return fifo("cover.png").string();
    if (name == "Device") return "/dev/zero";
    if (name == "NulInside") return "/etc/hostname" + std::string(1, '\0') + ".png";
    const fs::path big = dir_ / "big.jpg";
    write_file(big, "\xFF\xD8\xFF\xE0");
    fs::resize_file(big, kMaxCoverBytes + 1);  // sparse: nothing to read but its size
    return big.string();
  }
};

// A cover that is not a regular file, or is larger than a tag can hold, is refused before it
// is read, like a cover that cannot be read: the call fails and the audio file stays as it was.
TEST_P(RefusedCover, FailsTheWriteAndLeavesTheFile) {
  const fs::path book = copy_fixture("w_tone.mp3", books(), "a.mp3");
  const std::string before = read_file(book);
  EXPECT_EQ(invoke("write_metadata", Json{{"file_path", book.string()}, {"title", "T"}, {"cover_path", make_cover()}}),
            write_json(Json{{"error", GetParam().error}}));
  EXPECT_EQ(read_file(book), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCover,
    testing::Values(CoverCase{"Fifo", "Failed to read cover file: Not a regular file"},
                    CoverCase{"Device", "Failed to read cover file: Not a regular file"},
                    CoverCase{"NulInside", "Failed to open cover file: the path holds a NUL character"},
                    CoverCase{"LargerThanAnyTag", "Failed to read cover file: File too large"}),
    [](const testing::TestParamInfo<CoverCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vornelle::test
