#pragma once

// Runs a child process the way a host runs ffprobe: posix_spawnp, standard input from
// /dev/null, standard output captured through a close-on-exec pipe, waited for.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace vornelle::bench {

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child could not start or did not exit
  std::string output;
};

enum class ChildOutput { Capture, Inherit };

inline ChildResult run_child(const std::vector<std::string>& args, ChildOutput output = ChildOutput::Capture,
                             bool quiet_errors = true) {
  ChildResult result;
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (output == ChildOutput::Capture && pipe2(pipe_fds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == ChildOutput::Capture) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (quiet_errors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output == ChildOutput::Capture) close(pipe_fds[1]);
  if (spawned != 0) {
    if (output == ChildOutput::Capture) close(pipe_fds[0]);
    return result;
  }
  if (output == ChildOutput::Capture) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(pipe_fds[0]);
  }
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

}  // namespace vornelle::bench
