#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornelle {

// Where a commit of a path happens: the link-resolved target, its directory and base name.
struct CommitPlace {
  std::string target;
  std::string directory;
  std::string base;
};

// Resolves `path` to its commit place; nullopt with errno set when the path does not resolve.
std::optional<CommitPlace> commit_place(const std::string& path);

// The fixed-length names of the files a commit keeps beside `base` in its directory: they do
// not grow with the base name, and each is found again from the base name alone.
std::string journal_name(const std::string& base);
std::string staging_name(const std::string& base);

// Syncs the directory, so that names made or removed in it survive a crash. Returns 0 or the
// errno of the failure.
int sync_directory(const std::string& directory);

// Whether an errno from creating a file says that the directory takes no new file.
bool may_not_create_here(int error);

struct ByteRange {
  long offset = 0;
  long length = 0;
};

// A rollback journal for an in-place commit: the original length of a file and the original
// bytes of the ranges about to be overwritten. A durable journal is a file beside the audio
// file, synced before any byte of the audio file changes, and found again by the next open
// if the process dies; where the directory takes no new file, the journal is an unnamed
// temporary file that can restore the file only within the call (durable() is false).
class CommitJournal {
 public:
  // Saves `ranges` (sorted, within the original length) of the file open as `file_fd`, whose
  // status is `file_stat`. Returns nullopt with `*error` set when no journal could be made.
  static std::optional<CommitJournal> begin(const CommitPlace& place, int file_fd, const struct stat& file_stat,
                                            std::vector<ByteRange> ranges, int* error);
  CommitJournal(CommitJournal&& other) noexcept;
  CommitJournal& operator=(CommitJournal&&) = delete;
  ~CommitJournal();

  bool durable() const { return !path_.empty(); }

  // Reads original bytes at `offset`: from the journal inside the saved ranges, from
  // `file_fd` elsewhere (bytes that the commit leaves alone). Returns 0 or the errno.
  int read_original(int file_fd, long offset, char* out, long count) const;

  // Puts the saved bytes below `written_end` (past the last byte the commit may have written)
  // and the original length back into `file_fd` and syncs it. On failure the journal stays
  // beside the file, for the next open to roll back.
  int restore(int file_fd, long written_end);

  // Removes the journal once the file holds its new content durably, and syncs the removal:
  // a journal that a power cut brought back would return the file to its old content, or be
  // applied over a later edit made through another name or by another program. Returns 0 or
  // the errno of the removal.
  int finish();

 private:
  struct Saved {
    ByteRange range;
    long at = 0;  // where the bytes sit in the journal
  };
  CommitJournal() = default;

  int fd_ = -1;
  std::string path_;  // empty for an unnamed journal
  std::string directory_;
  int directory_fd_ = -1;  // opened for the sync of the journal's name, kept for its removal's
  long original_length_ = 0;
  std::vector<Saved> saved_;
  bool keep_ = false;
};

// The outcome of looking beside a file for the journal of a commit that did not finish.
enum class Recovery { None, RolledBack, Discarded, Failed };

// Rolls back the commit of the file at `place` that a process left unfinished: a valid journal
// naming this very file (same name, device and inode) is applied to it and removed; a torn
// one (its writer died before any byte of the file changed) or one naming a file that is no
// longer there is removed without being applied; a foreign one is left alone. Also removes a
// staging file that a dead writer left. The caller holds the file's lock.
Recovery recover_commit(const CommitPlace& place);

// For readers: when a journal or staging file lies beside `path` and no writer holds the
// file's lock, recovers the unfinished commit before the file is read. Cheap when neither is
// there.
void roll_back_interrupted_commit(const std::string& path);

}  // namespace vornelle
