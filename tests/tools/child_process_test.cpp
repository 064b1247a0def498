#include "tools/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "tools/tool_test_support.h"

namespace vornelle {
namespace {

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Runs `action` for every descriptor of the shell above 2 that is still open once the glob's
// own directory descriptor is closed again. Only builtins, so no subshell shares the list.
std::string for_extra_descriptors(const std::string& action) {
  return "for f in /proc/$$/fd/*; do n=${f##*/}; if [ \"$n\" -gt 2 ] && [ -e \"$f\" ]; then " + action + "; fi; done";
}

TEST(ChildProcess, CapturesOutputAndErrorSeparatelyWithExitStatus) {
  const std::optional<CapturedRun> run = run_capturing_output(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_status, 3);
  EXPECT_EQ(run->standard_output, "out");
  EXPECT_EQ(run->standard_error, "err");
}

TEST(ChildProcess, StandardInputIsEmpty) {
  const std::optional<CapturedRun> run = run_capturing_output({"cat"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_status, 0);
  EXPECT_EQ(run->standard_output, "");
}

TEST(ChildProcess, FullStandardErrorDoesNotDeadlock) {
  // Far more than a pipe holds on either stream, the error stream written first.
  const std::optional<CapturedRun> run =
      run_capturing_output(shell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 10 /dev/zero >&2"));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->standard_output.size(), 2000000u);
  EXPECT_EQ(run->standard_error.size(), 3000010u);
}

TEST(ChildProcess, InheritsNoDescriptorOfTheHost) {
  // A descriptor the host opened without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const std::optional<CapturedRun> run = run_capturing_output(shell(for_extra_descriptors("echo \"$n\"")));
  const std::optional<int> inherited_status =
      run_with_host_streams(shell(for_extra_descriptors("exit 9") + "; exit 0"));
  ::close(leaky);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->standard_output, "");
  EXPECT_EQ(inherited_status, 0);
}

TEST(ChildProcess, LeaksNoDescriptorAndReapsTheChild) {
  const int before = test::open_descriptor_count();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(run_capturing_output({"true"}).has_value());
    ASSERT_EQ(run_with_host_streams({"true"}), 0);
    ASSERT_FALSE(run_capturing_output({"/no/such/program"}).has_value());
  }
  EXPECT_EQ(test::open_descriptor_count(), before);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, FailedRunsGiveNothing) {
  EXPECT_FALSE(run_capturing_output({"/no/such/program"}).has_value());
  EXPECT_FALSE(run_capturing_output({}).has_value());
  EXPECT_FALSE(run_capturing_output({""}).has_value());
  EXPECT_FALSE(run_capturing_output(shell("kill -9 $$")).has_value());
  EXPECT_FALSE(run_with_host_streams({"/no/such/program"}).has_value());
  EXPECT_FALSE(run_with_host_streams(shell("kill -9 $$")).has_value());
  EXPECT_EQ(run_with_host_streams(shell("exit 4")), 4);
}

TEST(ChildProcess, IgnoredSigchldCountsAsFailedRun) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  const std::optional<CapturedRun> captured = run_capturing_output(shell("printf x"));
  const std::optional<int> inherited = run_with_host_streams({"true"});
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_FALSE(captured.has_value());
  EXPECT_FALSE(inherited.has_value());
}

TEST(ChildProcess, BareNameIsLookedUpOnSearchPath) {
  const std::optional<CapturedRun> run = run_capturing_output({"sh", "-c", "printf found"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->standard_output, "found");
}

}  // namespace
}  // namespace vornelle
