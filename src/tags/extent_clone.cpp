/*
 * Wraps two system calls, one telling the block size that offsets must align to, the other sharing
 * blocks between files.
 */
#include "tags/extent_clone.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace vornelle {

long extent_block_size(int fd) {
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) != 0) return 0;
  return static_cast<long>(vfs.f_bsize);
}

int share_extents(int from, long source, long length, int to, long target) {
  struct file_clone_range range {};
  range.src_fd = from;
  range.src_offset = static_cast<__u64>(source);
  range.src_length = static_cast<__u64>(length);
  range.dest_offset = static_cast<__u64>(target);
  // The call is made on the destination; the source descriptor travels inside `range`.
  if (::ioctl(to, FICLONERANGE, &range) != 0) return errno;
  return 0;
}

}  // namespace vornelle
