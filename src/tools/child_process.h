#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vornelle {

// What a child process that exited normally left behind.
struct CapturedRun {
  int exit_status = 0;
  std::string standard_output;
  std::string standard_error;
};

// Starts `argv[0]` (a name without "/" is looked up on the executable search path) with
// standard input from /dev/null, default signal dispositions and an empty signal mask,
// captures its standard output and error in full, and waits for it at most `time_limit`,
// after which it is killed and reaped. The child inherits no other descriptor of the host.
// Returns nothing when it cannot be started, is killed by a signal or at the deadline, or
// cannot be waited for (a host that ignores SIGCHLD has its children reaped behind its back).
std::optional<CapturedRun> run_capturing_output(const std::vector<std::string>& argv,
                                                std::chrono::steady_clock::duration time_limit);

// The descriptor number under which run_with_host_output hands `output_fd` to the child.
inline constexpr int kChildOutputFd = 3;

// Starts `argv[0]` like run_capturing_output, but with the host's standard output and error;
// `output_fd`, unless negative, is given to the child as descriptor 3, and no other
// descriptor is inherited. Waits at most `time_limit`, then kills and reaps the child.
// Returns its exit status, or nothing when it cannot be started, is killed (by a signal or at
// the deadline), or cannot be waited for.
std::optional<int> run_with_host_output(const std::vector<std::string>& argv,
                                        std::chrono::steady_clock::duration time_limit, int output_fd = -1);

}  // namespace vornelle
