#pragma once

#include <string>

#include "tags/commit_journal.h"

namespace vornelle {

// The new file that a rename puts in place of the target: unnamed (O_TMPFILE) where the file
// system allows, so that a process that dies meanwhile leaves nothing behind; otherwise under
// the fixed staging name, which the next open of the file removes if it is left over.
class StagedFile {
 public:
  explicit StagedFile(CommitPlace place);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }

  // Gives an unnamed file its staging name. Returns 0 or the errno of the link.
  int link();

  // Renames the named file over the target. Returns 0 or the errno.
  int rename_over_target();

 private:
  CommitPlace place_;
  std::string path_;  // empty while the file has no name
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace vornelle
