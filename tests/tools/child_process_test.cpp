/*
 * Starts real child processes through two run functions, one that captures both output streams and
 * one that leaves them to the host, and checks what the caller gets back. A result is expected
 * only when the program started, exited by itself and could be waited for before its deadline; an
 * exit status other than 0 is still a result. Other tests look at what crosses into the child,
 * such as descriptors and signal state, and at what stays behind in the host.
 */
#include "tools/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/tool_test_support.h"

namespace vornelle {
namespace {

// For runs that should end by themselves: a hang ends in an empty result and a failed check.
constexpr std::chrono::seconds kLimit(60);

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Runs `action` for every descriptor of the shell above 2 that is still open once the glob's
// own directory descriptor is closed again. Only builtins, so no subshell shares the list.
std::string for_extra_descriptors(const std::string& action) {
  return "for f in /proc/$$/fd/*; do n=${f##*/}; if [ \"$n\" -gt 2 ] && [ -e \"$f\" ]; then " + action + "; fi; done";
}

TEST(ChildProcess, CapturesOutputAndErrorSeparatelyWithExitStatus) {
  const std::optional<CapturedRun> run = run_capturing_output(shell("printf out; printf err >&2; exit 3"), kLimit);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_status, 3);
  EXPECT_EQ(run->standard_output, "out");
  EXPECT_EQ(run->standard_error, "err");
}

TEST(ChildProcess, StandardInputIsEmpty) {
  const std::optional<CapturedRun> run = run_capturing_output({"cat"}, kLimit);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_status, 0);
  EXPECT_EQ(run->standard_output, "");
}

// Reading one stream to its end before the other could block here: the child stalls on a full
// error pipe and never closes its output. Both have to be drained together, and the 10 late bytes
// bring the error stream to 3000010.
TEST(ChildProcess, FullStandardErrorDoesNotDeadlock) {
  // Far more than a pipe holds on either stream, the error stream written first.
  const std::optional<CapturedRun> run =
      run_capturing_output(shell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 10 /dev/zero >&2"), kLimit);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->standard_output.size(), 2000000u);
  EXPECT_EQ(run->standard_error.size(), 3000010u);
}

TEST(ChildProcess, InheritsNoDescriptorOfTheHost) {
  // A descriptor the host opened without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // The first script prints the number of each extra descriptor. The second run has no captured
  // output to look at, so it reports a find through status 9.
  const std::optional<CapturedRun> run = run_capturing_output(shell(for_extra_descriptors("echo \"$n\"")), kLimit);
  const std::optional<int> inherited_status =
      run_with_host_output(shell(for_extra_descriptors("exit 9") + "; exit 0"), kLimit);
  ::close(leaky);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->standard_output, "");
  EXPECT_EQ(inherited_status, 0);
}

TEST(ChildProcess, LeaksNoDescriptorAndReapsTheChild) {
  // The count includes the descriptor that reads /proc/self/fd, here and after the loop alike, so
  // it cancels out.
  const int before = test::open_descriptor_count();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(run_capturing_output({"true"}, kLimit).has_value());
    ASSERT_EQ(run_with_host_output({"true"}, kLimit), 0);
    ASSERT_FALSE(run_capturing_output({"/no/such/program"}, kLimit).has_value());
  }
  EXPECT_EQ(test::open_descriptor_count(), before);
  errno = 0;
  // ECHILD means this process has no child at all. A leftover zombie would give its pid, and a
  // running child 0.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, FailedRunsGiveNothing) {
  EXPECT_FALSE(run_capturing_output({"/no/such/program"}, kLimit).has_value());
  EXPECT_FALSE(run_capturing_output({}, kLimit).has_value());
  EXPECT_FALSE(run_capturing_output({""}, kLimit).has_value());
  // The shell kills itself, so it ends by a signal and has no exit status to report, unlike "exit
  // 4" below.
  EXPECT_FALSE(run_capturing_output(shell("kill -9 $$"), kLimit).has_value());
  EXPECT_FALSE(run_with_host_output({"/no/such/program"}, kLimit).has_value());
  EXPECT_FALSE(run_with_host_output(shell("kill -9 $$"), kLimit).has_value());
  EXPECT_EQ(run_with_host_output(shell("exit 4"), kLimit), 4);
}

TEST(ChildProcess, IgnoredSigchldCountsAsFailedRun) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // While SIGCHLD is ignored the kernel discards a finished child's status, so waiting for it
  // fails with ECHILD. Even a run whose output arrived has no known outcome then.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  const std::optional<CapturedRun> captured = run_capturing_output(shell("printf x"), kLimit);
  const std::optional<int> inherited = run_with_host_output({"true"}, kLimit);
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_FALSE(captured.has_value());
  EXPECT_FALSE(inherited.has_value());
}

TEST(ChildProcess, BareNameIsLookedUpOnSearchPath) {
  const std::optional<CapturedRun> run = run_capturing_output({"sh", "-c", "printf found"}, kLimit);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->standard_output, "found");
}


// A child that never ends by itself: one that sleeps with its output open, and one that has
// closed its output first (so only the wait can notice).
struct HangingCase {
  std::string name;
  std::string script;
};

void PrintTo(const HangingCase& c, std::ostream* os) { *os << c.name; }

class ChildProcessDeadline : public testing::TestWithParam<HangingCase> {};

TEST_P(ChildProcessDeadline, KillsAndReapsTheChildAtTheDeadline) {
  test::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  const std::string script = "echo $$ > " + pid_file + "; " + GetParam().script;
  const auto start = std::chrono::steady_clock::now();
  // Both runs write the same pid file, so it ends up naming the second child. The waitpid at the
  // end covers both.
  EXPECT_FALSE(run_capturing_output(shell(script), std::chrono::milliseconds(300)).has_value());
  EXPECT_FALSE(run_with_host_output(shell(script), std::chrono::milliseconds(300)).has_value());
  // Far below the child's own end, which is not a timing goal but the proof it was stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  const pid_t pid = std::stoi(test::read_file(pid_file));
  // Signal 0 only asks whether the process exists. A zombie would still count, so a failure here
  // shows that the child was reaped as well as killed.
  EXPECT_NE(::kill(pid, 0), 0) << "the child still exists";
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// With exec, sleep takes over the shell's pid, so the pid written through $$ is that of the
// process that hangs.
INSTANTIATE_TEST_SUITE_P(Cases, ChildProcessDeadline,
                         testing::Values(HangingCase{"SleepsWithOutputOpen", "exec sleep 1000"},
                                         HangingCase{"SleepsWithOutputClosed", "exec >&- 2>&- sleep 1000"}),
                         [](const testing::TestParamInfo<HangingCase>& info) { return info.param.name; });

TEST(ChildProcess, FinishesWithinTheDeadlineWithItsResult) {
  const std::optional<CapturedRun> run = run_capturing_output(shell("sleep 0.2; printf late"), std::chrono::seconds(20));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->standard_output, "late");
  EXPECT_EQ(run_with_host_output(shell("sleep 0.2; exit 5"), std::chrono::seconds(20)), 5);
}

// A host thread that blocks SIGTERM and a host that ignores SIGINT: the child gets neither.
TEST(ChildProcess, ChildGetsEmptySignalMaskAndDefaultDispositions) {
  sigset_t block, previous_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous_mask), 0);
  struct sigaction ignore {}, previous_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous_action), 0);
  // Exits 1 when the program started has any signal blocked, or any of signals 1 to 31
  // ignored (the C library's own real-time signals 32 and 33 may stay ignored).
  const std::vector<std::string> check{
      "awk",
      "/^SigBlk/ && $2 !~ /^0+$/ { bad = 1 } /^SigIgn/ && substr($2, 10) != \"0000000\" { bad = 1 } END { exit bad }",
      "/proc/self/status"};
  // awk is started without a shell, so /proc/self describes the very program the run launched.
  // Both runs must happen before the host's signal state is restored, or there would be nothing to
  // inherit.
  const std::optional<CapturedRun> captured = run_capturing_output(check, kLimit);
  const std::optional<int> inherited = run_with_host_output(check, kLimit);
  ::sigaction(SIGINT, &previous_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->exit_status, 0);
  EXPECT_EQ(inherited, 0);
}

TEST(ChildProcess, HostOutputRunReadsStandardInputFromDevNull) {
  EXPECT_EQ(run_with_host_output(shell("test \"$(readlink /proc/self/fd/0)\" = /dev/null"), kLimit), 0);
}

TEST(ChildProcess, HandsTheOutputDescriptorOnAsDescriptorThree) {
  test::TempDir dir;
  const std::string path = (dir.path() / "out").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Writing to descriptor 3 proves that it is there and writable. The loop then exits with 9 for
  // an open descriptor above 2 other than 3, so a second copy under another number fails the test
  // too.
  const std::optional<int> status =
      run_with_host_output(shell("printf x >&3 && " + for_extra_descriptors("[ \"$n\" = 3 ] || exit 9")), kLimit, fd);
  ::close(fd);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::read_file(path), "x");
}

}  // namespace
}  // namespace vornelle
