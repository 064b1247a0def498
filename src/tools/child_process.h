#pragma once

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
// standard input from /dev/null, captures its standard output and error in full, and waits
// for it without a time limit. The child inherits no other descriptor of the host. Returns
// nothing when it cannot be started, is killed by a signal, or cannot be waited for (a host
// that ignores SIGCHLD has its children reaped behind its back).
std::optional<CapturedRun> run_capturing_output(const std::vector<std::string>& argv);

// Starts `argv[0]` with the host's standard input, output and error and no other descriptor,
// and waits for it. Returns its exit status, or nothing when it cannot be started, is killed
// by a signal, or cannot be waited for.
std::optional<int> run_with_host_streams(const std::vector<std::string>& argv);

}  // namespace vornelle
