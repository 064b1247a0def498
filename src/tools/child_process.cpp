#include "tools/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

extern char** environ;

namespace vornelle {
namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes once and never retries: after EINTR the descriptor is already gone, and a second
  // close could hit a descriptor another thread has just opened.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }
  void add_open(int fd, const char* path, int flags) {
    ok_ = ok_ && ::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0) == 0;
  }
  // dup2 in the child clears close-on-exec on the target.
  void add_dup2(int fd, int target) { ok_ = ok_ && ::posix_spawn_file_actions_adddup2(&actions_, fd, target) == 0; }
  void add_close_from(int fd) { ok_ = ok_ && ::posix_spawn_file_actions_addclosefrom_np(&actions_, fd) == 0; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// A pipe whose ends are both close-on-exec and numbered above the standard streams, so that
// the dup2 actions of one end can never overwrite another end in the child (a host may have
// closed its standard streams, and pipe2 then hands out 0, 1 or 2).
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd ends[2]{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    end = UniqueFd(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return true;
}

// Spawn attributes that give the child default signal dispositions and an empty signal
// mask: a host thread that blocks or ignores signals (SIGPIPE, SIGTERM) must not hand that
// on, or the child could not be stopped the ordinary way.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = ::posix_spawnattr_init(&attributes_) == 0;
    if (!ok_) return;
    initialised_ = true;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    ok_ = ::posix_spawnattr_setsigmask(&attributes_, &empty) == 0 &&
          ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
          ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() {
    if (initialised_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool initialised_ = false;
  bool ok_ = false;
};

std::optional<pid_t> spawn(const std::vector<std::string>& argv, FileActions& actions) {
  if (argv.empty() || !actions.ok()) return std::nullopt;
  const SpawnAttributes attributes;
  if (!attributes.ok()) return std::nullopt;
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  // exec never writes through argv; the strings outlive the spawn.
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, pointers[0], actions.get(), attributes.get(), pointers.data(), environ);
  if (error != 0) return std::nullopt;
  return pid;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll, at least 0.
int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

std::optional<int> exit_status(int status) {
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// Kills the child and reaps it; a host that ignores SIGCHLD has it reaped already.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the child until the deadline, then kills it. Returns its exit status, or nothing
// when it was killed (by anyone) or cannot be waited for (a host that ignores SIGCHLD gets
// ECHILD here, and the status is lost). Polls: no signal handler and no thread may be used in
// the host's process, and the children run for seconds at most.
std::optional<int> wait_for_exit(pid_t pid, Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(200);
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return exit_status(status);
    if (done < 0 && errno != EINTR) return std::nullopt;
    const auto now = Clock::now();
    if (now >= deadline) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    const auto wait = std::min<Clock::duration>(pause, deadline - now);
    const timespec ts{0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count())};
    ::nanosleep(&ts, nullptr);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

// Reads both pipes until both are closed or the deadline passes, whichever fills first: a
// child blocked on a full standard error must not wait for us while we wait on its standard
// output. Returns false when the deadline passed first.
bool drain(UniqueFd& out, UniqueFd& err, std::string& out_text, std::string& err_text, Clock::time_point deadline) {
  std::array<char, 65536> buffer;
  while (out.valid() || err.valid()) {
    if (Clock::now() >= deadline) return false;
    std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    // poll ignores negative descriptors, so a closed pipe drops out of the set.
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? out : err;
      std::string& text = i == 0 ? out_text : err_text;
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        text.append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  return true;
}

}  // namespace

std::optional<CapturedRun> run_capturing_output(const std::vector<std::string>& argv, Clock::duration time_limit) {
  const Clock::time_point deadline = Clock::now() + time_limit;
  UniqueFd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return std::nullopt;
  FileActions actions;
  actions.add_open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.add_dup2(out_write.get(), STDOUT_FILENO);
  actions.add_dup2(err_write.get(), STDERR_FILENO);
  actions.add_close_from(STDERR_FILENO + 1);
  const std::optional<pid_t> pid = spawn(argv, actions);
  // Our copies of the write ends must go, or the pipes never report end of file.
  out_write.reset();
  err_write.reset();
  if (!pid) return std::nullopt;
  CapturedRun run;
  bool drained = false;
  try {
    drained = drain(out_read, err_read, run.standard_output, run.standard_error, deadline);
  } catch (...) {
    // Out of memory: close the pipes so the child cannot block on them, then still reap it.
  }
  out_read.reset();
  err_read.reset();
  if (!drained) {
    // Past the deadline, or out of memory: the output is incomplete, so the run failed.
    kill_and_reap(*pid);
    return std::nullopt;
  }
  const std::optional<int> status = wait_for_exit(*pid, deadline);
  if (!status) return std::nullopt;
  run.exit_status = *status;
  return run;
}

std::optional<int> run_with_host_output(const std::vector<std::string>& argv, Clock::duration time_limit,
                                        int output_fd) {
  const Clock::time_point deadline = Clock::now() + time_limit;
  // dup2 onto itself would leave close-on-exec set, so descriptor 3 is moved out of the way.
  UniqueFd moved;
  if (output_fd == kChildOutputFd) {
    moved = UniqueFd(::fcntl(output_fd, F_DUPFD_CLOEXEC, kChildOutputFd + 1));
    if (!moved.valid()) return std::nullopt;
    output_fd = moved.get();
  }
  FileActions actions;
  actions.add_open(STDIN_FILENO, "/dev/null", O_RDONLY);
  if (output_fd >= 0) actions.add_dup2(output_fd, kChildOutputFd);
  actions.add_close_from(output_fd >= 0 ? kChildOutputFd + 1 : STDERR_FILENO + 1);
  const std::optional<pid_t> pid = spawn(argv, actions);
  if (!pid) return std::nullopt;
  return wait_for_exit(*pid, deadline);
}

}  // namespace vornelle
