#pragma once

#include <string>

namespace vornelle {

// An exclusive advisory lock (flock) on the regular file a path names, so that writers of this
// plugin in any process, and threads of one process, take turns on a file from its read to its
// commit. A path that another writer replaced while this one waited is opened and locked again,
// so the lock is always on the file that the path names when it is granted.
class FileLock {
 public:
  // With `wait` false, gives up at once when another holder has the lock (held() is false,
  // error() EWOULDBLOCK). A path that is not a regular file, or on a file system without
  // flock, is not locked (held() false, error() 0). Opening never blocks, whatever the path
  // names.
  FileLock(const std::string& path, bool wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace vornelle
