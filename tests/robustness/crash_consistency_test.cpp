// write_metadata run in a child that dies or meets a failing system call at every step of the
// write: afterwards, once the file has been read again, it is byte-identical to the original or
// to the result of an undisturbed write (on XFS and btrfs images, also to that of a write that
// could not share extents and copied), an error was reported exactly when it is the original,
// and nothing but the file (and its other names) is left in its directory.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/method_result.h"
#include "support/mounted_image.h"
#include "support/test_support.h"
#include "tags/tag_reader.h"

extern char** environ;

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kWriterUid = 4343;
constexpr gid_t kOwnerId = 4242;  // owner and group of a foreign-owned file
constexpr int kWorkers = 6;

enum class Owner { Plain, HardLinked, Foreign };

struct Config {
  std::string fixture;
  std::string extension;
  Owner owner;
  bool outgrows;
  bool cover;

  std::string name() const {
    static const char* const kOwners[] = {"plain", "hard-linked", "foreign-owned"};
    return extension + " " + kOwners[static_cast<int>(owner)] + (outgrows ? " outgrowing" : " fitting") +
           (cover ? " with cover" : "");
  }
};

// Runs argv with output discarded; returns the wait status.
int run_quietly(const std::vector<std::string>& args, int kill_after_us = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  if (kill_after_us >= 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// One directory holding the file to write, as the configuration wants it.
class TrialDir {
 public:
  TrialDir(const Config& config, const fs::path& parent, int number) : config_(config) {
    dir_ = parent / std::to_string(number);
    fs::create_directory(dir_);
    file_ = dir_ / ("book." + config.extension);
    fs::copy_file(fixture_dir() / config.fixture, file_);
    names_ = {file_.filename().string()};
    if (config.owner == Owner::HardLinked) {
      fs::create_hard_link(file_, dir_ / "other-name");
      names_.insert("other-name");
    }
    if (config.cover) {
      fs::copy_file(fixture_dir() / "w_cover.jpg", dir_ / "cover.jpg");
      names_.insert("cover.jpg");
    }
    if (config.owner == Owner::Foreign) {
      // A service user writing a group-writable file that another user owns.
      EXPECT_EQ(::chown(file_.c_str(), kOwnerId, kOwnerId), 0);
      EXPECT_EQ(::chmod(file_.c_str(), 0664), 0);
      EXPECT_EQ(::chown(dir_.c_str(), kWriterUid, kOwnerId), 0);
      EXPECT_EQ(::chmod(dir_.c_str(), 0755), 0);
    }
  }

  const fs::path& file() const { return file_; }

  std::vector<std::string> command(const std::vector<std::string>& strace_options) const {
    Json params = {{"file_path", file_.string()},
                   {"title", config_.outgrows ? std::string(30000, 'T') : std::string("New title")},
                   {"artist", "New artist"}};
    if (config_.cover) params["cover_path"] = (dir_ / "cover.jpg").string();
    std::vector<std::string> args;
    if (!strace_options.empty()) {
      args.insert(args.end(), {"strace", "-f", "-qq"});
      args.insert(args.end(), strace_options.begin(), strace_options.end());
    }
    if (config_.owner == Owner::Foreign) {
      args.insert(args.end(), {"setpriv", "--reuid=" + std::to_string(kWriterUid),
                               "--regid=" + std::to_string(kOwnerId), "--clear-groups", "--"});
    }
    args.insert(args.end(), {VORNELLE_INVOKE_PATH, "write_metadata", params.dump()});
    return args;
  }

  // Names in the directory that should not be there.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (!names_.count(entry.path().filename().string())) out.push_back(entry.path().filename().string());
    }
    return out;
  }

 private:
  const Config& config_;
  fs::path dir_;
  fs::path file_;
  std::set<std::string> names_;
};

struct Injection {
  std::string syscall;
  int when;
  std::string action;  // "error=EIO", "error=ENOSPC" or "signal=SIGKILL"
};

bool writes_data(const std::string& name) {
  static const std::set<std::string> kNames = {"pwrite64", "write", "fsync", "fdatasync", "fallocate",
                                               "ftruncate", "openat", "linkat", "rename", "fsetxattr"};
  return kNames.count(name) > 0;
}

// The system calls of an undisturbed write, from the first that names the file: each is failed
// in turn and interrupted in turn. Reads are sampled, since failing the hundredth read of the
// same tag teaches nothing the first did not.
std::vector<Injection> plan_injections(const std::string& trace_path, const std::string& file_name,
                                      const std::string& cover_name) {
  static const std::set<std::string> kSkipped = {"mmap", "munmap", "mprotect", "brk", "futex", "exit_group",
                                                 "rseq", "getrandom", "madvise", "exit"};
  static const std::set<std::string> kSampled = {"pread64", "read",  "newfstatat", "readlink", "lseek",
                                                 "prlimit64", "fstat", "statx",      "write",    "close"};
  std::ifstream trace(trace_path);
  const std::regex line_pattern(R"(^(\d+) +([a-z0-9_]+)\()");
  std::map<std::string, int> seen;
  std::map<std::string, std::vector<int>> candidates;
  std::set<std::pair<std::string, int>> in_save;
  std::string main_pid;
  bool started = false;
  bool saving = false;
  for (std::string line; std::getline(trace, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, line_pattern)) continue;
    if (main_pid.empty()) main_pid = m[1];
    if (m[1] != main_pid) continue;  // children (the cover's FFmpeg) are not the writer
    const std::string name = m[2];
    const int index = ++seen[name];
    if (!started && line.find(file_name) != std::string::npos) started = true;
    if (!saving && line.find(file_name) != std::string::npos && line.find("O_RDWR") != std::string::npos) saving = true;
    // A read that fails while the tags are parsed sends write_metadata down its tagless retry,
    // which is its own concern; from the save on, every read counts.
    if (!saving && (name == "pread64" || name == "read")) continue;
    // The cover stage's own handling of a cover it cannot read is not the commit's concern.
    if (line.find(cover_name) != std::string::npos) continue;
    if (started && !kSkipped.count(name)) candidates[name].push_back(index);
    if (saving && !kSkipped.count(name)) in_save.insert({name, index});
  }
  std::vector<Injection> plan;
  for (const auto& [name, indices] : candidates) {
    std::vector<int> chosen = indices;
    if (kSampled.count(name) && indices.size() > 3) {
      chosen = {indices.front(), indices[indices.size() / 2], indices.back()};
    }
    for (const int when : chosen) {
      plan.push_back({name, when, "error=EIO"});
      // Dying before the save begins leaves the file untouched like any earlier moment.
      if (in_save.count({name, when})) plan.push_back({name, when, "signal=SIGKILL"});
      if (writes_data(name)) plan.push_back({name, when, "error=ENOSPC"});
    }
  }
  return plan;
}

struct Tally {
  std::atomic<int> trials{0};
  std::atomic<int> reported_errors{0};
  std::atomic<int> killed{0};
  std::atomic<int> updated{0};
  std::mutex mutex;
  std::vector<std::string> failures;

  void fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failures.size() < 20) failures.push_back(text);
  }
};

// The file after an undisturbed write. Where extents can be shared, a write that could not
// share them (an injected failure on the way) gives the layout of a full copy instead.
struct Updates {
  std::string updated;
  std::string copied;  // empty where the two are the same
};

// Judges one disturbed run from its wait status and the file afterwards.
void judge(const TrialDir& trial, int status, const std::string& original, const Updates& updates,
           const std::string& what, Tally* tally) {
  ++tally->trials;
  // The next reader rolls back what a dead writer left unfinished.
  (void)read_tags(trial.file().string(), false);
  const std::string after = read_file(trial.file());
  const bool is_original = after == original;
  const bool is_updated = after == updates.updated || (!updates.copied.empty() && after == updates.copied);
  const bool exited = WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : -1;
  if (!exited) ++tally->killed;
  if (is_updated) ++tally->updated;
  if (!is_original && !is_updated) tally->fail(what + ": the file is neither the original nor the update");
  if (code == 0 && !is_updated) tally->fail(what + ": success reported but the file is not updated");
  if (code == 1) {
    ++tally->reported_errors;
    if (!is_original) tally->fail(what + ": an error reported but the file changed");
  }
  for (const std::string& stray : trial.strays()) tally->fail(what + ": left " + stray);
}

void run_config(const Config& config, const fs::path& parent, bool may_share_extents, int* next_dir, Tally* tally) {
  // An undisturbed write gives the updated bytes and the trace to plan from.
  const TrialDir reference(config, parent, (*next_dir)++);
  const std::string original = read_file(reference.file());
  const fs::path trace = parent / ("trace-" + std::to_string(*next_dir));
  const auto start = std::chrono::steady_clock::now();
  const int status = run_quietly(reference.command({"-o", trace.string()}));
  const auto duration = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << config.name() << ": the undisturbed write failed";
  Updates updates{read_file(reference.file()), {}};
  ASSERT_NE(updates.updated, original) << config.name();
  if (may_share_extents) {
    const TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0755);  // the foreign writer must reach it too
    const TrialDir copied(config, elsewhere.path(), 0);
    ASSERT_EQ(run_quietly(copied.command({})), 0) << config.name() << ": the write elsewhere failed";
    updates.copied = read_file(copied.file());
    if (updates.copied == updates.updated) updates.copied.clear();
  }
  const std::vector<Injection> plan = plan_injections(trace.string(), reference.file().filename().string(), "cover.jpg");
  ASSERT_FALSE(plan.empty()) << config.name();

  const int first_dir = *next_dir;
  *next_dir += static_cast<int>(plan.size()) + 8;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (size_t i = next++; i < plan.size(); i = next++) {
        const Injection& injection = plan[i];
        const TrialDir trial(config, parent, first_dir + static_cast<int>(i));
        const std::string inject = "inject=" + injection.syscall + ":" + injection.action +
                                   ":when=" + std::to_string(injection.when);
        // Stopping only at the system call to tamper with keeps the tracer cheap.
        // (strace 5.10 does not deliver an injected signal under --seccomp-bpf.)
        std::vector<std::string> options = {"-o", "/dev/null", "-e", "trace=" + injection.syscall, "-e", inject};
        if (injection.action.starts_with("error")) options.insert(options.begin(), "--seccomp-bpf");
        const int trial_status = run_quietly(trial.command(options));
        judge(trial, trial_status, original, updates, config.name() + " " + inject, tally);
      }
      // SIGKILL at moments spread over an undisturbed write's duration, without a tracer.
      if (w == 0) {
        const long total_us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
        for (int k = 0; k < 8; ++k) {
          const TrialDir trial(config, parent, first_dir + static_cast<int>(plan.size()) + k);
          const int kill_status = run_quietly(trial.command({}), static_cast<int>(total_us * k / 8));
          judge(trial, kill_status, original, updates, config.name() + " kill after " + std::to_string(k) + "/8",
                tally);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
}

struct Format {
  const char* name;
  const char* fixture;
  const char* extension;
  const char* mkfs = nullptr;  // a file system image to write on, loop-mounted
};

void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class CrashConsistency : public testing::TestWithParam<Format> {};

TEST_P(CrashConsistency, EveryInterruptedWriteLeavesTheOriginalOrTheUpdate) {
  const Format& format = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtime makes system calls of its own (and cannot run under a tracer), so
  // the injected failures would land in it rather than in the write.
  GTEST_SKIP() << "not meaningful in a sanitized build";
#endif
  int status = 0;
  run_command("strace -V 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the foreign writer must reach its directory
  std::optional<MountedImage> image;
  if (format.mkfs) {
    image.emplace(dir.path(), format.mkfs);
    if (!image->why_not().empty()) GTEST_SKIP() << image->why_not();
  }
  const fs::path parent = image ? image->path() : dir.path();
  std::vector<Owner> owners = {Owner::Plain, Owner::HardLinked};
  // The foreign writer runs the tool as another user, who must be able to reach it: a build
  // tree below a private directory (mktemp -d makes one 0700) is out of its reach.
  std::string foreign_skipped = "not root";
  if (::geteuid() == 0) {
    run_command("setpriv --reuid=" + std::to_string(kWriterUid) + " --regid=" + std::to_string(kOwnerId) +
                    " --clear-groups -- " + shell_quote(VORNELLE_INVOKE_PATH) + " --version >/dev/null 2>&1",
                &status);
    if (status == 0) {
      owners.push_back(Owner::Foreign);
      foreign_skipped.clear();
    } else {
      foreign_skipped = "another user cannot run " + std::string(VORNELLE_INVOKE_PATH);
    }
  }
  Tally tally;
  int next_dir = 0;
  for (const Owner owner : owners) {
    for (const bool outgrows : {false, true}) {
      for (const bool cover : {false, true}) {
        const Config config{format.fixture, format.extension, owner, outgrows, cover};
        run_config(config, parent, image.has_value(), &next_dir, &tally);
        if (HasFatalFailure()) return;
      }
    }
  }
  for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
  std::cout << format.name << ": " << tally.trials << " trials (" << tally.killed << " killed, " << tally.reported_errors
            << " reported an error, " << tally.updated << " updated)"
            << (foreign_skipped.empty() ? "" : "; foreign-owned files skipped: " + foreign_skipped) << "\n";
  RecordProperty("trials", tally.trials.load());
}

INSTANTIATE_TEST_SUITE_P(Formats, CrashConsistency,
                         testing::Values(Format{"mp3", "w_tone.mp3", "mp3"}, Format{"flac", "w_tone.flac", "flac"},
                                         Format{"m4b", "w_tone.m4a", "m4b"}, Format{"opus", "w_tone.opus", "opus"},
                                         // moov last and small beside the audio: a grown tag rewrites the tail in place
                                         Format{"m4b_tail", "w_minute.m4a", "m4b"},
                                         Format{"flac_on_xfs", "w_tone.flac", "flac", "mkfs.xfs -q -f -m reflink=1"},
                                         Format{"mp3_on_xfs", "w_tone.mp3", "mp3", "mkfs.xfs -q -f -m reflink=1"},
                                         Format{"mp3_on_btrfs", "w_tone.mp3", "mp3", "mkfs.btrfs -q -f"},
                                         Format{"m4b_moov_first_on_xfs", "w_tone_faststart.m4a", "m4b",
                                                "mkfs.xfs -q -f -m reflink=1"},
                                         Format{"m4b_moov_first_on_btrfs", "w_tone_faststart.m4a", "m4b",
                                                "mkfs.btrfs -q -f"}),
                         [](const testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle::test
