// Every damaged or odd file of the corpus and every crafted hostile file goes through
// extract_metadata and write_metadata in a child process with a time limit, a memory limit
// and a 256 KiB thread stack: nothing may crash, hang or exhaust memory, extraction never
// changes the file, and a write either fails and leaves the file byte-identical or succeeds
// and reads back what it wrote.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_extension.h"
#include "extract/extract_metadata.h"
#include "lib/json_text.h"
#include "support/hostile_files.h"
#include "support/test_support.h"
#include "write/write_metadata.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORNELLE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNELLE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VORNELLE_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORNELLE_TEST_TSAN 1
#endif
#endif

#ifdef VORNELLE_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kTimeLimit = std::chrono::seconds(5);
constexpr size_t kStackSize = 256 * 1024;
#if defined(VORNELLE_TEST_ASAN) || defined(VORNELLE_TEST_TSAN)
// The sanitizers reserve terabytes of shadow address space, so there only the resident size
// is checked, with room for the 256 MiB of freed blocks ASan's quarantine keeps (TSan's
// shadow of the heap is of similar size).
constexpr long kMemoryGrowthLimitKib = (64 + 256) * 1024;
#else
constexpr long kMemoryGrowthLimitKib = 64 * 1024;
constexpr rlim_t kAddressSpaceLimit = 1ull << 30;
#define VORNELLE_TEST_LIMIT_ADDRESS_SPACE 1
#endif
constexpr const char* kTitle = "Corpus title";
constexpr int kExitException = 4;
constexpr int kExitLeak = 5;

struct CorpusCase {
  std::string name;
  fs::path corpus_file;                  // a file of tests/corpus, or
  const HostileFile* generated = nullptr;  // a crafted file built in the test
  bool extract_cover = false;
};

void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.name; }

fs::path corpus_dir() { return fs::path(VORNELLE_SOURCE_DIR) / "tests" / "corpus"; }
fs::path regression_dir() { return fs::path(VORNELLE_SOURCE_DIR) / "tests" / "robustness" / "data"; }

// "taglib/tests/data/zero-size-chunk.wav" -> "taglib_zero_size_chunk_wav".
std::string test_name_for(std::string relative) {
  for (const char* middle : {"/tests/data/", "/test/samples/"}) {
    if (const size_t at = relative.find(middle); at != std::string::npos) relative.replace(at, strlen(middle), "/");
  }
  std::string name;
  for (const char c : relative) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (word) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

std::vector<CorpusCase> all_cases() {
  std::vector<CorpusCase> cases;
  // The corpus, and the regression files found by running it and its mutants.
  for (const auto& [dir, prefix] : {std::pair{corpus_dir(), ""}, std::pair{regression_dir(), "regression/"}}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
      const std::string relative = fs::relative(entry.path(), dir).string();
      cases.push_back(CorpusCase{test_name_for(prefix + relative), entry.path()});
    }
  }
  std::sort(cases.begin(), cases.end(), [](const CorpusCase& a, const CorpusCase& b) { return a.name < b.name; });
  for (const HostileFile& file : hostile_files()) {
    cases.push_back(CorpusCase{"generated_" + file.name, {}, &file});
  }
  // Every other file also has its cover looked for and saved beside it, and one embedded by
  // the write.
  for (size_t i = 0; i < cases.size(); i += 2) cases[i].extract_cover = true;
  return cases;
}

// Puts the case's file into `dir` under its own name and returns the path.
fs::path place_file(const CorpusCase& c, const fs::path& dir) {
  if (c.generated) return write_hostile_file(*c.generated, dir);
  const fs::path path = dir / c.corpus_file.filename();
  fs::copy_file(c.corpus_file, path);
  return path;
}

struct ChildOutcome {
  bool timed_out = false;
  int status = 0;
  long memory_growth_kib = 0;  // peak resident size minus the child's size at its start
  std::string output;          // what the body returned
};

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Runs `body` in a forked child, on a thread with a small stack, with `cwd` as its working
// directory (so no ffprobe is found there) and its standard error in `log`. The child is
// killed when it runs past the time limit.
ChildOutcome run_in_child(const fs::path& cwd, const fs::path& log, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(3);
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd >= 0) ::dup2(log_fd, STDERR_FILENO);
#ifdef VORNELLE_TEST_LIMIT_ADDRESS_SPACE
    const rlimit limit{kAddressSpaceLimit, kAddressSpaceLimit};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    const long baseline = peak_rss_kib();
    std::string output;
    try {
      run_with_stack(kStackSize, [&] { output = body(); });
    } catch (...) {
      ::_exit(kExitException);
    }
#ifdef VORNELLE_TEST_ASAN
    // _exit skips LeakSanitizer's check at exit, so run it here; it reports into the log.
    if (__lsan_do_recoverable_leak_check() != 0) ::_exit(kExitLeak);
#endif
    write_all(fds[1], std::to_string(peak_rss_kib() - baseline) + "\n" + output);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildOutcome outcome;
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      ::kill(child, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  while (::waitpid(child, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  const size_t newline = received.find('\n');
  if (newline != std::string::npos) {
    outcome.memory_growth_kib = std::stol(received.substr(0, newline));
    outcome.output = received.substr(newline + 1);
  }
  return outcome;
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) == kExitException) return "an exception escaped";
  if (WEXITSTATUS(status) == kExitLeak) return "memory leaked";
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Fails the test unless the child ended normally within its limits.
void expect_sound_child(const ChildOutcome& outcome, const fs::path& log) {
  ASSERT_FALSE(outcome.timed_out) << "still running after " << kTimeLimit.count() << " s";
  ASSERT_EQ(how_it_ended(outcome.status), "exit status 0") << read_file(log);
  EXPECT_LE(outcome.memory_growth_kib, kMemoryGrowthLimitKib) << "peak resident memory grew too much";
}

void expect_sound_record(const Json& record, const fs::path& path) {
  ASSERT_TRUE(record.is_object()) << record;
  EXPECT_EQ(record.value("format", Json()), lower_file_extension(path.string())) << record;
  ASSERT_TRUE(record.contains("duration") && record["duration"].is_number()) << record;
  const double duration = record["duration"];
  EXPECT_TRUE(std::isfinite(duration) && duration >= 0) << duration;
}

class Corpus : public testing::TestWithParam<CorpusCase> {
 protected:
  void SetUp() override {
    fs::create_directory(root_ / "audio");
    fs::create_directory(root_ / "cwd");
    path_ = place_file(GetParam(), root_ / "audio");
    original_ = read_file(path_);
  }

  ChildOutcome run(const std::function<std::string()>& body) {
    const ChildOutcome outcome = run_in_child(root_ / "cwd", log(), body);
    expect_sound_child(outcome, log());
    RecordProperty("memory_growth_kib", std::to_string(outcome.memory_growth_kib));
    return outcome;
  }

  fs::path log() const { return root_ / "child.log"; }

  TempDir root_;
  fs::path path_;
  std::string original_;
};

std::string extraction_text(const std::string& path, bool extract_cover) {
  const MethodResult result = extract_metadata(Json{{"file_path", path}, {"extract_cover", extract_cover}});
  return result.ok() ? write_json(result.value()) : "error: " + result.error();
}

TEST_P(Corpus, ExtractionGivesFormatAndDurationAndChangesNothing) {
  const std::string path = path_.string();
  const bool extract_cover = GetParam().extract_cover;
  const ChildOutcome outcome = run([&] { return extraction_text(path, extract_cover); });
  if (HasFailure()) return;
  const Json record = parse_json_text(outcome.output).value_or(Json());
  expect_sound_record(record, path_);
  EXPECT_TRUE(read_file(path_) == original_) << "the file changed";
}

TEST_P(Corpus, WriteFailsCleanlyOrReadsBack) {
  const std::string path = path_.string();
  const bool extract_cover = GetParam().extract_cover;
  // Files whose cover is extracted also get one embedded.
  const std::string cover = (fixture_dir() / "w_cover.jpg").string();
  // The child reports the record before the write, the write's error (null on success) and
  // the record of a fresh extraction after it.
  const ChildOutcome outcome = run([&] {
    Json report;
    report["before"] = parse_json_text(extraction_text(path, false)).value_or(Json());
    Json params{{"file_path", path}, {"title", kTitle}};
    if (extract_cover) params["cover_path"] = cover;
    const MethodResult written = write_metadata(params);
    report["error"] = written.ok() ? Json() : Json(written.error());
    if (written.ok()) report["after"] = parse_json_text(extraction_text(path, extract_cover)).value_or(Json());
    return write_json(report);
  });
  if (HasFailure()) return;
  const Json report = parse_json_text(outcome.output).value_or(Json());
  ASSERT_TRUE(report.is_object()) << outcome.output;
  if (report["error"].is_string()) {
    EXPECT_NE(report["error"], "");
    EXPECT_TRUE(read_file(path_) == original_) << "a failed write changed the file: " << report["error"];
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(root_ / "audio")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{path_.filename()}) << "a temporary file was left behind";
    return;
  }
  const Json& before = report["before"];
  const Json& after = report["after"];
  expect_sound_record(after, path_);
  EXPECT_EQ(after.value("title", std::string("(none)")), kTitle) << after;
  if (extract_cover) EXPECT_TRUE(after.contains("cover_url")) << "the embedded cover is not found: " << after;
  EXPECT_EQ(after.value("duration", -1.0), before.value("duration", -2.0)) << "the audio changed";
  // Unless the tag was too damaged to keep (the write then starts a new one), the fields the
  // call did not set stay as they were.
  if (read_file(log()).find("Attempting to read without tags") == std::string::npos) {
    for (const char* key : {"artist", "album", "genre", "comment"}) {
      EXPECT_EQ(after.value(key, Json()), before.value(key, Json())) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<CorpusCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vornelle::test
