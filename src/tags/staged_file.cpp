/*
 * Creates a file for new contents and puts it over the target with a rename. The constructor opens
 * it unnamed or, failing that, under the staging name; the caller checks error() before using
 * fd(). An unnamed file needs link() before rename_over_target(), as a rename works on names. The
 * destructor closes the descriptor and removes a staging name that was not renamed.
 */
#include "tags/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vornelle {

StagedFile::StagedFile(CommitPlace place) : place_(std::move(place)) {
  fd_ = ::open(place_.directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  if (may_not_create_here(errno)) {
    error_ = errno;
    return;
  }
  path_ = place_.directory + "/" + staging_name(place_.base);
  ::unlink(path_.c_str());  // left by a writer that died: the caller holds the file's lock
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = errno;
    path_.clear();
  }
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

int StagedFile::link() {
  if (!path_.empty()) return 0;
  const std::string path = place_.directory + "/" + staging_name(place_.base);
  ::unlink(path.c_str());
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // The /proc entry is a symbolic link, so following it links the open file itself; the second
  // call does so straight from the descriptor.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
      ::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) {
    return errno;
  }
  path_ = path;
  return 0;
}

int StagedFile::rename_over_target() {
  if (::rename(path_.c_str(), place_.target.c_str()) != 0) return errno;
  // The name has moved to the target, so the destructor must not unlink it.
  path_.clear();
  sync_directory(place_.directory);  // the rename happened; a failed sync cannot undo it
  return 0;
}

}  // namespace vornelle
