#pragma once

namespace vornelle {

// Writes all `count` bytes at `offset`, retrying short writes and EINTR. Returns 0 or the
// errno of the failure; a write that makes no progress counts as EIO.
int pwrite_all(int fd, const char* data, long count, long offset);

// Reads exactly `count` bytes at `offset`, retrying short reads and EINTR. Returns 0 or the
// errno of the failure; an end of file before `count` bytes (the file became shorter) is EIO.
int pread_all(int fd, char* data, long count, long offset);

}  // namespace vornelle
