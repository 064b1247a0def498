// Peak memory of write_metadata calls with long parameters, measured through the boundary in a
// forked child: the growth of its peak resident set (VmHWM) over the resident set it had with
// the parameter text built, against the size of that text. A memory bound, not a timing.

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/invoke.h"
#include "support/test_support.h"
#include "write/write_helpers.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORNELLE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORNELLE_TEST_SANITIZED 1
#endif
#endif

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

// A field of /proc/self/status in kB, or -1.
long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

struct Measured {
  int status = 0;
  std::string result;  // the start of the result text
  double growth = 0;   // peak growth over the parameter text's size
};

// Runs write_metadata on `params_text` in a child whose standard error goes to /dev/null (the
// log quotes titles whole) and measures its peak.
Measured measure_in_child(const std::string& params_text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, STDERR_FILENO);
    // Freed heap memory that the parent left resident would serve the call unseen: give it
    // back first. Then forget the peak the process had before: "5" resets VmHWM to the current
    // resident set.
    ::malloc_trim(0);
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", refs);
      std::fclose(refs);
    }
    const long before = status_kb("VmRSS");
    const InvokeOutcome outcome = invoke("write_metadata", params_text);
    const long peak = status_kb("VmHWM");
    const double growth = (static_cast<double>(peak - before) * 1024) / static_cast<double>(params_text.size());
    const std::string report = std::to_string(outcome.status) + " " + std::to_string(growth) + " " +
                               outcome.text.value_or("(none)").substr(0, 200);
    if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  Measured measured;
  char text[256] = {};
  std::sscanf(report.c_str(), "%d %lf %255[^\n]", &measured.status, &measured.growth, text);
  measured.result = text;
  return measured;
}

struct MemoryCase {
  const char* name;
  const char* fixture;  // nullptr: file_path names no file
  const char* file_name;
  const char* key;      // the long parameter
  size_t bytes;
  double bound;         // peak growth at most this many times the parameter text
  const char* mutagen_kind;
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class WriteMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(WriteMemory, PeakStaysWithinAFewTimesTheParameterText) {
#ifdef VORNELLE_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers inflate memory use";
#endif
  const MemoryCase& c = GetParam();
  TempDir dir;
  const fs::path path = c.fixture ? copy_fixture(c.fixture, dir.path(), c.file_name) : dir.path() / c.file_name;
  // Non-ASCII letters, so that every byte of the text is not also a character.
  std::string value;
  value.reserve(c.bytes);
  while (value.size() + 3 <= c.bytes) value += "a\xC3\xA9";
  Json params = Json::object();
  params["file_path"] = path.string();
  params[c.key] = value;
  if (std::string(c.key) == "file_path") params["file_path"] = path.string() + value;
  const std::string text = params.dump();
  params = Json();

  const Measured measured = measure_in_child(text);
  if (c.fixture) {
    EXPECT_EQ(measured.status, 0) << measured.result;
    EXPECT_EQ(measured.result, R"({"status":"success"})");
  } else {
    EXPECT_EQ(measured.status, -1);
    EXPECT_EQ(measured.result.rfind(R"({"error":"File not found: )", 0), 0u) << measured.result;
  }
  EXPECT_LE(measured.growth, c.bound) << "peak growth " << measured.growth << " times the parameter text";
  std::printf("[ figure   ] %s: peak growth %.2f times the %zu-byte parameter text\n", c.name, measured.growth,
              text.size());

  if (c.mutagen_kind && !debian_python().empty()) {
    const Json tags = read_tags(path, c.mutagen_kind);
    const std::string field = std::string(c.key) == "description" ? "comment" : c.key;
    EXPECT_TRUE(tags.value(field, Json()) == value) << "the long text did not read back";
  }
}

// Bounds from the figures measured (4.0 to 5.1 times for MP3 texts of 30 and 65 MiB, 1.1 for
// MP4, 2.0 for the path; before the long-text paths 16.6, 10.7 to 11.7 and 2.9, and a title
// over 64 MiB failed), with a margin. An MP3 save holds the text in the call's
// parameters, its frame, the rendered tag (twice while TagLib pads it) and the staged bytes.
// An MP4 save holds it in the parameters only: the staged bytes borrow it, and TagLib sees a
// stand-in. FLAC, WAV, AIFF, APE and Ogg saves hand TagLib a placeholder and borrow the text's
// bytes from the parameters too: 1.1 to 1.3 times (11.5, 8.8 and 11.4 for 3 MiB before; Ogg
// 11.8 for Opus to 14.4 for Vorbis for 3 MiB before, 1.2 for 30 MiB now).
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteMemory,
    // The title is longer than the 64 MiB a save could once write beyond the file's size; a
    // FLAC comment block holds at most 16 MiB.
    testing::Values(MemoryCase{"Mp3Title", "w_tone.mp3", "book.mp3", "title", 65 << 20, 6.0, "id3v2"},
                    MemoryCase{"Mp3Description", "w_tone.mp3", "book.mp3", "description", 30 << 20, 6.0, "id3v2"},
                    MemoryCase{"FlacTitle", "w_tone.flac", "book.flac", "title", 15 << 20, 2.0, "vorbis"},
                    MemoryCase{"WavTitle", "w_tone.wav", "book.wav", "title", 30 << 20, 2.0, "id3v2"},
                    MemoryCase{"AiffDescription", "w_tone.aiff", "book.aiff", "description", 30 << 20, 2.0, "id3v2"},
                    MemoryCase{"OggTitle", "w_tone.ogg", "book.ogg", "title", 30 << 20, 2.0, "vorbis"},
                    MemoryCase{"OpusTitle", "w_tone.opus", "book.opus", "title", 30 << 20, 2.0, "vorbis"},
                    MemoryCase{"ApeTitle", "w_tone.ape", "book.ape", "title", 30 << 20, 2.0, "ape"},
                    MemoryCase{"M4bTitle", "w_tone.m4a", "book.m4b", "title", 30 << 20, 2.0, "mp4"},
                    MemoryCase{"M4bMoovFirstDescription", "w_tone_faststart.m4a", "book.m4b", "description",
                               65 << 20, 2.0, "mp4"},
                    MemoryCase{"FilePath", nullptr, "missing.mp3", "file_path", 100 << 20, 2.5, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A long title puts more pages before the audio, so every audio page gets a new sequence
// number and checksum: 8 bytes a page are kept, not the whole page each was cut from.
TEST(WriteMemory, RenumberedOggPagesKeepOnlyTheirNewBytes) {
#ifdef VORNELLE_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers inflate memory use";
#endif
  TempDir dir;
  const fs::path path = dir.path() / "book.opus";
  // 10 minutes of 1 s pages of 12 KB: 7 MB of pages after the comment.
  const std::string make = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=600 -ac 1 "
                           "-c:a libopus -b:a 96k -vbr off '" + path.string() + "' 2>&1";
  int status = 0;
  ASSERT_EQ(run_command(make, &status), "");
  ASSERT_EQ(status, 0);
  std::string value;
  while (value.size() + 3 <= (3u << 20)) value += "a\xC3\xA9";
  Json params = Json::object();
  params["file_path"] = path.string();
  params["title"] = value;
  const std::string text = params.dump();
  const Measured measured = measure_in_child(text);
  EXPECT_EQ(measured.result, R"({"status":"success"})");
  // 4.0 times (the parameters, and the 4 MiB the read cache fills on the walk over the pages);
  // 6.2 when each page's slice kept the page.
  EXPECT_LE(measured.growth, 4.6);
  std::printf("[ figure   ] renumbered Opus pages: peak growth %.2f times the %zu-byte parameter text\n",
              measured.growth, text.size());
}

// The Params line holds no second copy of a long value; the title line still quotes it whole,
// straight from the parameter.
TEST(WriteMetadataLog, ParamsLineAbridgesLongValues) {
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.mp3", dir.path(), "book.mp3");
  const std::string title(2 << 20, 't');
  const WriteOutcome outcome = run_write({{"file_path", path.string()}, {"title", title}, {"genre", "Drama"}});
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  ASSERT_GE(outcome.log.size(), 3u);
  EXPECT_EQ(outcome.log[1], "[vornelle] Params: {\"file_path\":\"" + path.string() + "\",\"genre\":\"Drama\",\"title\":\"" +
                                std::string(256, 't') + "\xE2\x80\xA6 [2097152 bytes]\"}");
  EXPECT_EQ(outcome.log[2], "[vornelle] Setting title: " + title);
}

}  // namespace
}  // namespace vornelle::test
