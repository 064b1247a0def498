#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <taglib/tiostream.h>

#include "tags/commit_journal.h"
#include "tags/fd_stream.h"

namespace vornelle {

// A writable TagLib stream over an untouched original file. Writes, inserts, removals and
// truncations are recorded in a piece table and reads see them, so TagLib can "save" into
// it while the file on disk stays as it was until commit() succeeds.
class TransactionStream : public TagLib::IOStream {
 public:
  // `original` must outlive the stream and must not change while it is used.
  explicit TransactionStream(FdStream& original);
  TransactionStream(const TransactionStream&) = delete;
  TransactionStream& operator=(const TransactionStream&) = delete;

  TagLib::FileName name() const override { return original_.name(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
  void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
  bool readOnly() const override { return false; }
  bool isOpen() const override { return original_.isOpen(); }
  void seek(long offset, Position p = Beginning) override;
  void clear() override {}
  long tell() const override { return position_; }
  long length() override { return length_; }
  void truncate(long length) override;

  // Reads up to `length` staged bytes at `offset` without moving the position.
  TagLib::ByteVector read_at(long offset, unsigned long length);

  // True when any edit was recorded, even one that rewrote bytes with equal ones.
  bool modified() const { return modified_; }

  // True when the staged content differs from the original by more than bytes overwritten
  // in place: a length change, or an original byte that now sits at another offset.
  bool moves_bytes() const;

  // The first errno met while reading the original, 0 when none.
  int error() const { return original_.error(); }

  // Makes the staged content the content of `path` (whose stat is `original_stat` and which
  // `write_fd` has open for reading and writing). A change that moves bytes is written to a
  // new file beside the link-resolved target, synced, given the original's mode, owner and
  // extended attributes and renamed over the target. Every other change is made in place
  // through a rollback journal, writing only the runs that differ from the original at the
  // same offset and the bytes past its end: a same-length edit, a change in the file's last
  // eighth only, a file with several hard links, and a file whose new copy could not keep its
  // owner or attributes or could not be created at all. A commit that changes no byte writes
  // nothing.
  // Returns 0 or the errno of the first failure; on failure the file is as it was (or, if
  // even the restore failed, its journal lies beside it for the next open to roll back).
  int commit(int write_fd, const std::string& path, const struct stat& original_stat);

 private:
  struct Piece {
    long length = 0;
    long source = 0;  // offset in the original, or in `data`
    std::shared_ptr<const std::string> data;  // null: bytes of the original
  };

  void replace(long start, long removed, const char* bytes, long count);
  size_t split_at(long offset);
  long first_changed() const;
  std::vector<ByteRange> changed_runs();
  bool rewrites_only_a_tail() const;
  int write_runs(int write_fd, const std::vector<ByteRange>& runs, const CommitJournal& journal, long* written_end);
  int commit_in_place(int write_fd, const CommitPlace& place, const struct stat& original_stat);
  int write_copy(int fd);
  int replace_by_rename(const CommitPlace& place, const struct stat& original_stat, bool* in_place_instead);

  FdStream& original_;
  std::vector<Piece> pieces_;
  long length_ = 0;
  long original_length_ = 0;
  long position_ = 0;
  bool modified_ = false;
};

}  // namespace vornelle
