#include "tags/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vornelle {
namespace {

constexpr int kReplacedRetries = 20;

}  // namespace

FileLock::FileLock(const std::string& path, bool wait) {
  for (int attempt = 0; attempt < kReplacedRetries; ++attempt) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    struct stat held;
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      return;
    }
    int result;
    do {
      result = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      // Some network file systems take no flock: there writers cannot take turns, but they
      // can still write, unlocked (held() false, error() 0).
      if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) error_ = errno;
      ::close(fd);
      return;
    }
    // The previous holder may have renamed a new file over the path while this one waited.
    struct stat now;
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
  error_ = EAGAIN;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor of the description releases the lock
}

}  // namespace vornelle
