#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/method_result.h"
#include "support/test_support.h"
#include "write/write_metadata.h"

namespace vornelle::test {

// Runs write_metadata in a forked child, after `prepare` has set the child up (limits, another
// user), and returns its error text, or "" on success. The child exits 3 when `prepare` fails.
inline std::string write_error_in_child(const Json& params, const std::function<bool()>& prepare = {}) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (prepare && !prepare()) ::_exit(3);
    const MethodResult result = write_metadata(params);
    const std::string text = result.ok() ? "" : result.error();
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

// The result of one write_metadata call and the diagnostic lines it wrote to standard error.
struct WriteOutcome {
  MethodResult result;
  std::vector<std::string> log;
};

// Calls write_metadata with standard error redirected into a file, so its lines can be
// checked in order. Each test runs in its own process, so the redirect touches no other test.
inline WriteOutcome run_write(const Json& params) {
  std::fflush(stderr);
  char name[] = "/tmp/vornelle-log-XXXXXX";
  const int log_fd = ::mkostemp(name, O_CLOEXEC);
  ::unlink(name);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(log_fd, STDERR_FILENO);
  MethodResult result = write_metadata(params);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buffer[4096];
  ssize_t n;
  ::lseek(log_fd, 0, SEEK_SET);
  while ((n = ::read(log_fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(log_fd);
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return {std::move(result), std::move(lines)};
}

// Reads the tag of `kind` ("id3v2", "vorbis", "mp4", "ape") with mutagen, an independent reader.
inline Json read_tags(const std::filesystem::path& path, const std::string& kind) {
  const std::string python = debian_python();
  if (python.empty()) return Json();
  int status = 0;
  const std::string output = run_command(python + " " + shell_quote(VORNELLE_SOURCE_DIR "/tests/write/read_tags.py") +
                                             " " + shell_quote(path.string()) + " " + kind + " 2>&1",
                                         &status);
  if (status != 0) {
    ADD_FAILURE() << "mutagen could not read " << path << ": " << output;
    return Json();
  }
  return Json::parse(output);
}

// Runs a mutagen snippet with `path` as sys.argv[1], to prepare a fixture.
inline void run_mutagen(const std::string& code, const std::filesystem::path& path) {
  int status = 0;
  const std::string output = run_command(debian_python() + " -c " + shell_quote(code) + " " +
                                             shell_quote(path.string()) + " 2>&1",
                                         &status);
  ASSERT_EQ(status, 0) << output;
}

// Decodes the audio with FFmpeg and returns the MD5 of the samples, or "" when it fails.
inline std::string audio_md5(const std::filesystem::path& path) {
  int status = 0;
  const std::string output = run_command("ffmpeg -nostdin -hide_banner -loglevel error -i " +
                                             shell_quote(path.string()) + " -map 0:a -f md5 - 2>/dev/null",
                                         &status);
  return status == 0 ? output : "";
}

inline std::string hex_of(const std::string& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace vornelle::test
