#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <taglib/tiostream.h>

#include "tags/commit_journal.h"
#include "tags/fd_stream.h"
#include "tags/front_padding.h"

namespace vornelle {

class StagedFile;

// A writable TagLib stream over an untouched original file. Writes, inserts, removals and
// truncations are recorded in a piece table and reads see them, so TagLib can "save" into
// it while the file on disk stays as it was until commit() succeeds.
class TransactionStream : public TagLib::IOStream {
 public:
  // `original` must outlive the stream and must not change while it is used.
  explicit TransactionStream(FdStream& original);
  ~TransactionStream() override;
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

  // Replaces `removed` staged bytes at `offset` by the `count` bytes at `bytes` without
  // copying them: the caller keeps them alive and unchanged for as long as the stream lives.
  void insert_borrowed(long offset, long removed, const char* bytes, long count);

  // Replaces `removed` staged bytes at `offset` by the `count` bytes of the original at
  // `source`, which are neither read nor copied: left at their own offset, they count as
  // unchanged.
  void insert_original(long offset, long removed, long source, long count);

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
  // new file beside the link-resolved target (or, once prepare_shared_extents readied one,
  // written over shared extents), synced, given the original's mode, owner and extended
  // attributes and renamed over the target. Every other change is made in place through a
  // rollback journal, writing only the runs that differ from the original at the same offset
  // and the bytes past its end: a same-length edit, a change in the file's last eighth only, a
  // file with several hard links, and a file whose new copy could not keep its owner or
  // attributes or could not be created at all. A commit that changes no byte writes nothing.
  // Returns 0 or the errno of the first failure; on failure the file is as it was (or, if
  // even the restore failed, its journal lies beside it for the next open to roll back).
  int commit(int write_fd, const std::string& path, const struct stat& original_stat);

  // Readies the commit of a tag grown at the front on a file system that shares extents (XFS
  // with reflink, btrfs): the new file shares the original's extents, its audio moved by whole
  // blocks, so that the commit writes only the front. The container's `padding` takes the bytes
  // that round the growth up to whole blocks, which changes the staged content: call this
  // after the tag writer's save and before the staged content is read back and checked. Does
  // nothing (and changes nothing) where the commit would not rename, the change is no growth
  // at the front (or, where the original held room that the save dropped, a shrink by less
  // than the room's header), the container has no room to give, or the file system cannot
  // share extents.
  void prepare_shared_extents(const std::string& path, const struct stat& original_stat, FrontPadding padding);

  // Puts back, as the container's padding, the room at the front that the tag writer's save
  // dropped (MPEG: ID3v2 tags stacked after the first, which TagLib replaces by its fixed
  // padding), so that the audio stays where it is and the commit writes the differing runs in
  // place. Only where the original held such room, exactly the bytes the save removed, and
  // at most 1 % of the file or 64 KiB, whichever is more (1 MiB at most): a tag that shrank
  // by more gives the bytes back. Like prepare_shared_extents, this changes the staged content:
  // call it after the save and before the check. Does nothing (and changes nothing) where the
  // original held no such room or the container has no place for it.
  void put_back_dropped_room(FrontPadding padding);

  // True while a commit is readied to write over shared extents.
  bool shares_extents() const { return clone_ != nullptr; }

 private:
  struct Piece {
    long length = 0;
    long source = 0;  // offset in the original, or in `data`
    // Null: bytes of the original. Else a share of what TagLib wrote: TagLib copies a vector
    // before it changes one that is shared, so the bytes stay as written, and are not copied.
    std::shared_ptr<const TagLib::ByteVector> data;
    const char* lent = nullptr;  // bytes the caller lent (insert_borrowed), used instead of `data`

    bool in_memory() const { return lent != nullptr || data != nullptr; }
    const char* bytes() const { return lent != nullptr ? lent : data->data(); }
  };

  // The original bytes that end the staged content, up to the original's end.
  struct MovedTail {
    long offset = 0;  // in the staged content
    long source = 0;  // in the original
  };

  void replace(long start, long removed, const char* bytes, long count);
  void replace(long start, long removed, const TagLib::ByteVector& bytes);
  void put(long start, long removed, Piece piece);
  std::optional<MovedTail> moved_tail() const;
  StagedReader staged_reader();
  StagedReader original_reader();
  bool commits_by_rename(const struct stat& original_stat) const;
  int write_over_clone(int fd);
  // The index of the piece that holds `offset` (the count of pieces past the end) and the
  // offset it starts at: searched on from the piece last found where that lies before, since
  // reads and edits mostly go from front to back (one edit a page for tens of thousands).
  std::pair<size_t, long> piece_at(long offset);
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
  // A new file readied by prepare_shared_extents: the original's bytes from `clone_split_`
  // on lie `clone_shift_` bytes later, those before the moved ones in place.
  std::unique_ptr<StagedFile> clone_;
  long clone_split_ = 0;
  long clone_shift_ = 0;
  // The piece piece_at last found and its start; reset wherever pieces_ is replaced whole.
  size_t cursor_index_ = 0;
  long cursor_start_ = 0;
};

}  // namespace vornelle
