#include "extract/cover_file.h"

#include "common/paths.h"
#include "tools/child_process.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

namespace vornelle {

std::optional<std::string> find_existing_cover(std::string_view directory) {
  static constexpr std::array<const char*, 7> kExtensions{"jpg", "jpeg", "png", "webp", "gif", "tiff", "bmp"};
  for (const char* extension : kExtensions) {
    std::string candidate = join_path(directory, std::string("cover.") + extension);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::nullopt;
}

namespace {

// The path of a directory for calls that take one: "" stands for the current directory.
std::string directory_path(const std::string& directory) { return directory.empty() ? "." : directory; }

// The lock under which one directory's covers are checked and published. A fixed table keyed
// by the directory's identity: two spellings of one directory share a lock, unrelated
// directories rarely do, and the table never grows.
std::mutex& directory_lock(const std::string& directory) {
  static std::array<std::mutex, 64> locks;
  struct stat st;
  size_t key = 0;
  if (::stat(directory_path(directory).c_str(), &st) == 0) {
    key = std::hash<uint64_t>{}(static_cast<uint64_t>(st.st_ino) * 31 + static_cast<uint64_t>(st.st_dev));
  } else {
    key = std::hash<std::string>{}(directory);
  }
  return locks[key % locks.size()];
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A draft without a name can be linked in only through /proc (linkat with AT_EMPTY_PATH needs
// a privilege), and a child opens it only through /proc too.
int create_nameless(const std::string& directory) {
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  return ::open(directory_path(directory).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

// Creates a new file with a random hidden name in `directory`.
int create_named(const std::string& directory, const std::string& extension, std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) return -1;
    char name[32];
    std::snprintf(name, sizeof name, ".cover-%016llx.", static_cast<unsigned long long>(random));
    path = join_path(directory, name + extension);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::optional<CoverDraft> CoverDraft::create(std::string directory, std::string extension, Naming naming) {
  const int nameless = naming == Naming::NamelessWhereSupported ? create_nameless(directory) : -1;
  if (nameless >= 0) return CoverDraft(std::move(directory), std::move(extension), nameless, "");
  std::string path;
  const int named = create_named(directory, extension, path);
  if (named < 0) return std::nullopt;
  return CoverDraft(std::move(directory), std::move(extension), named, std::move(path));
}

CoverDraft::CoverDraft(std::string directory, std::string extension, int fd, std::string temporary_path)
    : directory_(std::move(directory)),
      extension_(std::move(extension)),
      fd_(fd),
      temporary_path_(std::move(temporary_path)),
      child_path_(temporary_path_.empty() ? proc_fd_path(kChildOutputFd) : temporary_path_) {}

CoverDraft::CoverDraft(CoverDraft&& other) noexcept
    : directory_(std::move(other.directory_)),
      extension_(std::move(other.extension_)),
      fd_(std::exchange(other.fd_, -1)),
      temporary_path_(std::exchange(other.temporary_path_, {})),
      child_path_(std::move(other.child_path_)) {}

CoverDraft::~CoverDraft() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_path_.empty()) ::unlink(temporary_path_.c_str());
}

bool CoverDraft::write_all(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

long long CoverDraft::size() const {
  struct stat st;
  return ::fstat(fd_, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int CoverDraft::link_to(const std::string& target) {
  if (temporary_path_.empty()) {
    const std::string source = proc_fd_path(fd_);
    return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  if (::link(temporary_path_.c_str(), target.c_str()) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // File systems without hard links (FAT, some FUSE ones) may still rename without replacing.
  if (::renameat2(AT_FDCWD, temporary_path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    temporary_path_.clear();
    return 0;
  }
  return errno;
}

namespace {

// An advisory lock on the directory, so that other processes publishing covers there wait
// too; where the file system has none, the re-check after linking still makes every caller
// agree.
class DirectoryFileLock {
 public:
  explicit DirectoryFileLock(const std::string& directory)
      : fd_(::open(directory_path(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirectoryFileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  DirectoryFileLock(const DirectoryFileLock&) = delete;
  DirectoryFileLock& operator=(const DirectoryFileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> CoverDraft::publish() {
  const std::lock_guard<std::mutex> lock(directory_lock(directory_));
  const DirectoryFileLock file_lock(directory_);
  if (std::optional<std::string> existing = find_existing_cover(directory_)) return existing;
  // Synced before it gets its name: after a power cut an empty cover would be reused for ever.
  if (::fsync(fd_) != 0) return std::nullopt;
  const std::string target = join_path(directory_, "cover." + extension_);
  const int error = link_to(target);
  if (error != 0 && error != EEXIST) return std::nullopt;
  // Another process may have published a cover of another extension meanwhile: every caller
  // reports the first one in the list order, and a draft that is not it leaves again.
  std::optional<std::string> cover = find_existing_cover(directory_);
  if (error == 0 && cover && *cover != target) {
    struct stat ours, there;
    if (::fstat(fd_, &ours) == 0 && ::stat(target.c_str(), &there) == 0 && same_file(ours, there)) {
      ::unlink(target.c_str());
    }
  }
  return cover;
}

}  // namespace vornelle
