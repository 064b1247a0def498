/*
 * Repeats positioned system calls until the whole range is transferred, which leaves the
 * descriptor's own file offset unmoved.
 */
#include "common/positioned_io.h"

#include <unistd.h>

#include <cerrno>

namespace vornelle {

int pwrite_all(int fd, const char* data, long count, long offset) {
  while (count > 0) {
    const ssize_t n = ::pwrite(fd, data, static_cast<size_t>(count), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero result leaves count as it was, so without this exit the loop could spin for ever.
    if (n == 0) return EIO;
    data += n;
    count -= n;
    offset += n;
  }
  return 0;
}

int pread_all(int fd, char* data, long count, long offset) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, data, static_cast<size_t>(count), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    count -= n;
    offset += n;
  }
  return 0;
}

}  // namespace vornelle
