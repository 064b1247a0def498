#include "tags/transaction_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/positioned_io.h"
#include "tags/extended_attributes.h"
#include "tags/extent_clone.h"
#include "tags/staged_file.h"

namespace vornelle {
namespace {

constexpr long kCopyChunk = 1 << 20;
// Writes up to this size are kept as copies, not shares: TagLib's short writes are often
// slices of a larger vector it rendered (the 8 renumbered bytes of each Ogg page, sliced from
// the whole page), and a share would keep every such vector alive.
constexpr long kCopiedWrite = 4096;
// The staged bytes of a tag are compared with the original this much at a time.
constexpr long kCompareChunk = 64 << 10;
// A commit whose changes all lie in the last 1/kTailFraction of the file is made in place.
constexpr long kTailFraction = 8;

// Copies `length` bytes of `from` at `source` to `to` at `target`, skipping the holes of a
// sparse original so that the copy stays sparse (its length is set by the caller).
int copy_data_extents(int from, long source, long length, int to, long target) {
  std::string buffer;
  const long end = source + length;
  for (long at = source; at < end;) {
    long data = ::lseek(from, at, SEEK_DATA);
    long hole = end;
    if (data < 0) {
      if (errno == ENXIO) return 0;  // nothing but a hole up to the end of the file
      data = at;  // no extent map here: copy everything
    } else {
      if (data >= end) return 0;
      hole = ::lseek(from, data, SEEK_HOLE);
      if (hole < 0 || hole > end) hole = end;
    }
    for (long pos = data; pos < hole;) {
      const long take = std::min(kCopyChunk, hole - pos);
      buffer.resize(static_cast<size_t>(take));
      if (const int error = pread_all(from, buffer.data(), take, pos); error != 0) return error;
      if (const int error = pwrite_all(to, buffer.data(), take, target + (pos - source)); error != 0) return error;
      pos += take;
    }
    at = hole;
  }
  return 0;
}

// Copies `length` bytes of `from` at `source` to `to` at `target`, holes included: over a
// clone, a hole of the original must still overwrite what the clone holds there.
int copy_all_bytes(int from, long source, long length, int to, long target) {
  std::string buffer;
  for (long done = 0; done < length;) {
    const long take = std::min(kCopyChunk, length - done);
    buffer.resize(static_cast<size_t>(take));
    if (const int error = pread_all(from, buffer.data(), take, source + done); error != 0) return error;
    if (const int error = pwrite_all(to, buffer.data(), take, target + done); error != 0) return error;
    done += take;
  }
  return 0;
}

}  // namespace

TransactionStream::TransactionStream(FdStream& original) : original_(original) {
  original_length_ = original.length();
  length_ = original_length_;
  if (length_ > 0) pieces_.push_back(Piece{length_, 0, nullptr});
}

TransactionStream::~TransactionStream() = default;

std::pair<size_t, long> TransactionStream::piece_at(long offset) {
  size_t i = 0;
  long start = 0;
  if (cursor_index_ < pieces_.size() && cursor_start_ <= offset) {
    i = cursor_index_;
    start = cursor_start_;
  }
  while (i < pieces_.size() && offset >= start + pieces_[i].length) start += pieces_[i++].length;
  if (i < pieces_.size()) {
    cursor_index_ = i;
    cursor_start_ = start;
  }
  return {i, start};
}

size_t TransactionStream::split_at(long offset) {
  const auto [i, start] = piece_at(offset);
  if (i == pieces_.size() || offset == start) return i;
  Piece& piece = pieces_[i];
  Piece tail = piece;
  const long head = offset - start;
  piece.length = head;
  tail.length -= head;
  tail.source += head;
  pieces_.insert(pieces_.begin() + static_cast<long>(i) + 1, tail);
  return i + 1;
}

void TransactionStream::replace(long start, long removed, const char* bytes, long count) {
  replace(start, removed, count > 0 ? TagLib::ByteVector(bytes, static_cast<unsigned int>(count)) : TagLib::ByteVector());
}

void TransactionStream::replace(long start, long removed, const TagLib::ByteVector& bytes) {
  const long count = static_cast<long>(bytes.size());
  if (count == 0) return put(start, removed, Piece{});
  auto kept = count <= kCopiedWrite
                  ? std::make_shared<const TagLib::ByteVector>(bytes.data(), static_cast<unsigned int>(count))
                  : std::make_shared<const TagLib::ByteVector>(bytes);
  put(start, removed, Piece{count, 0, std::move(kept)});
}

void TransactionStream::insert_borrowed(long offset, long removed, const char* bytes, long count) {
  put(offset, removed, count > 0 ? Piece{count, 0, nullptr, bytes} : Piece{});
}

void TransactionStream::insert_original(long offset, long removed, long source, long count) {
  put(offset, removed, count > 0 ? Piece{count, source, nullptr} : Piece{});
}

void TransactionStream::put(long start, long removed, Piece piece) {
  modified_ = true;
  clone_.reset();  // readied for other content
  if (start > length_) {
    // Writing past the end fills the gap with zeros, as a file does.
    const long gap = start - length_;
    pieces_.push_back(Piece{gap, 0, std::make_shared<const TagLib::ByteVector>(static_cast<unsigned int>(gap), '\0')});
    length_ = start;
  }
  removed = std::clamp(removed, 0L, length_ - start);
  const size_t first = split_at(start);
  const size_t last = split_at(start + removed);
  pieces_.erase(pieces_.begin() + static_cast<long>(first), pieces_.begin() + static_cast<long>(last));
  const long count = piece.length;
  if (count > 0) pieces_.insert(pieces_.begin() + static_cast<long>(first), std::move(piece));
  length_ += count - removed;
  // The pieces before `first` are as they were, and the one at `first` starts at `start`.
  cursor_index_ = first;
  cursor_start_ = start;
}

TagLib::ByteVector TransactionStream::read_at(long offset, unsigned long length) {
  if (offset < 0 || offset >= length_ || length == 0) return {};
  const long wanted = std::min(static_cast<long>(std::min(length, 0x7FFFFFFFUL)), length_ - offset);
  // A read within one piece (a cover image, nearly every header) takes its bytes as they
  // are, without a zero-filled buffer to copy them into.
  const auto [first, first_start] = piece_at(offset);
  if (first < pieces_.size() && offset + wanted <= first_start + pieces_[first].length) {
    const Piece& piece = pieces_[first];
    const long within = offset - first_start;
    if (piece.lent) return TagLib::ByteVector(piece.lent + piece.source + within, static_cast<unsigned int>(wanted));
    if (!piece.data) return original_.read_at(piece.source + within, static_cast<unsigned long>(wanted));
    return piece.data->mid(static_cast<unsigned int>(piece.source + within), static_cast<unsigned int>(wanted));
  }
  TagLib::ByteVector out(static_cast<unsigned int>(wanted), '\0');
  long start = first_start;
  long done = 0;
  for (size_t index = first; index < pieces_.size(); ++index) {
    const Piece& piece = pieces_[index];
    if (done == wanted) break;
    const long end = start + piece.length;
    const long at = offset + done;
    if (at < end) {
      const long within = at - start;
      const long take = std::min(piece.length - within, wanted - done);
      if (piece.in_memory()) {
        std::copy_n(piece.bytes() + piece.source + within, take, out.data() + done);
      } else {
        const TagLib::ByteVector bytes = original_.read_at(piece.source + within, static_cast<unsigned long>(take));
        if (static_cast<long>(bytes.size()) != take) {
          out.resize(static_cast<unsigned int>(done + static_cast<long>(bytes.size())));
          std::copy(bytes.begin(), bytes.end(), out.data() + done);
          return out;
        }
        std::copy(bytes.begin(), bytes.end(), out.data() + done);
      }
      done += take;
    }
    start = end;
  }
  return out;
}

TagLib::ByteVector TransactionStream::readBlock(unsigned long length) {
  TagLib::ByteVector data = read_at(position_, length);
  position_ += static_cast<long>(data.size());
  return data;
}

void TransactionStream::writeBlock(const TagLib::ByteVector& data) {
  replace(position_, static_cast<long>(data.size()), data);
  position_ += static_cast<long>(data.size());
}

void TransactionStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replaced) {
  replace(static_cast<long>(start), static_cast<long>(replaced), data);
}

void TransactionStream::removeBlock(unsigned long start, unsigned long length) {
  if (static_cast<long>(start) >= length_) return;
  replace(static_cast<long>(start), static_cast<long>(length), nullptr, 0);
}

void TransactionStream::truncate(long length) {
  if (length < 0) return;
  if (length < length_) replace(length, length_ - length, nullptr, 0);
  if (length > length_) replace(length, 0, nullptr, 0);
}

void TransactionStream::seek(long offset, Position p) {
  long base = 0;
  if (p == Current) base = position_;
  if (p == End) base = length_;
  position_ = std::max(0L, base + offset);
}

bool TransactionStream::moves_bytes() const {
  if (length_ != original_length_) return true;
  long at = 0;
  for (const Piece& piece : pieces_) {
    if (!piece.in_memory() && piece.source != at) return true;
    at += piece.length;
  }
  return false;
}

namespace {

// Collects the offsets where two byte ranges differ as runs; runs closer than kJoinGap are
// joined, since a journal entry and a write cost more than the few bytes between them.
class RunCollector {
 public:
  void add(long offset, long length) {
    constexpr long kJoinGap = 64;
    if (!runs_.empty() && offset - (runs_.back().offset + runs_.back().length) < kJoinGap) {
      runs_.back().length = offset + length - runs_.back().offset;
    } else {
      runs_.push_back(ByteRange{offset, length});
    }
  }

  // Adds the runs where `old` and `fresh` (`count` bytes that sit at `offset`) differ.
  void add_differences(long offset, const char* old, const char* fresh, long count) {
    constexpr long kBlock = 64;
    for (long i = 0; i < count;) {
      while (i + kBlock <= count && std::memcmp(old + i, fresh + i, kBlock) == 0) i += kBlock;
      while (i < count && old[i] == fresh[i]) ++i;
      if (i == count) break;
      long j = i + 1;
      while (j < count && old[j] != fresh[j]) ++j;
      add(offset + i, j - i);
      i = j;
    }
  }

  // The runs, joined across ever wider gaps until there are at most `limit`: each run costs
  // a journal entry and a lookup while the bytes are written, so bytes that differ every
  // hundred bytes over megabytes are better taken as one run.
  std::vector<ByteRange> take(size_t limit) {
    for (long gap = 128; runs_.size() > limit; gap *= 2) {
      std::vector<ByteRange> joined;
      for (const ByteRange& run : runs_) {
        if (!joined.empty() && run.offset - (joined.back().offset + joined.back().length) < gap) {
          joined.back().length = run.offset + run.length - joined.back().offset;
        } else {
          joined.push_back(run);
        }
      }
      runs_ = std::move(joined);
    }
    return std::move(runs_);
  }

 private:
  std::vector<ByteRange> runs_;
};

constexpr size_t kMaxRuns = 4096;

}  // namespace

std::vector<ByteRange> TransactionStream::changed_runs() {
  // TagLib renders a whole tag even when one field changed: only the runs of its bytes that
  // differ from the original at the same offset are journalled and written. Original bytes
  // left in place are not compared, and original bytes that moved (after a tag that grew or
  // shrank) count as changed without comparing: shifted audio or tag data hardly ever matches.
  RunCollector runs;
  // The original bytes are read into one small buffer, filled once and reused: it stays in
  // the processor's cache, and no megabyte is allocated, zeroed and freed per commit.
  std::string old_bytes(static_cast<size_t>(kCompareChunk), '\0');
  const int fd = original_.fd();
  long at = 0;
  for (const Piece& piece : pieces_) {
    if (at >= original_length_) break;
    const long end = std::min(at + piece.length, original_length_);
    if (piece.in_memory()) {
      for (long pos = at; pos < end;) {
        const long take = std::min(kCompareChunk, end - pos);
        if (pread_all(fd, old_bytes.data(), take, pos) == 0) {
          runs.add_differences(pos, old_bytes.data(), piece.bytes() + piece.source + (pos - at), take);
        } else {
          runs.add(pos, take);  // unreadable: treat as changed; the commit's own reads fail
        }
        pos += take;
      }
    } else if (piece.source != at) {
      runs.add(at, end - at);
    }
    at += piece.length;
  }
  return runs.take(kMaxRuns);
}

long TransactionStream::first_changed() const {
  long first = 0;
  for (const Piece& piece : pieces_) {
    if (piece.in_memory() || piece.source != first) break;
    first += piece.length;
  }
  return first;
}

int TransactionStream::write_runs(int write_fd, const std::vector<ByteRange>& runs, const CommitJournal& journal,
                                  long* written_end) {
  // The runs are sorted, so one walk over the pieces serves them all.
  std::string buffer;
  size_t index = 0;
  long piece_start = 0;
  for (const ByteRange& run : runs) {
    for (long at = run.offset; at < run.offset + run.length;) {
      const long take = std::min(kCopyChunk, run.offset + run.length - at);
      buffer.resize(static_cast<size_t>(take));
      for (long done = 0; done < take;) {
        while (index < pieces_.size() && piece_start + pieces_[index].length <= at + done) {
          piece_start += pieces_[index].length;
          ++index;
        }
        if (index == pieces_.size()) return EIO;  // a run past the staged content
        const Piece& piece = pieces_[index];
        const long within = at + done - piece_start;
        const long count = std::min(piece.length - within, take - done);
        if (piece.in_memory()) {
          std::memcpy(buffer.data() + done, piece.bytes() + piece.source + within, static_cast<size_t>(count));
        } else if (const int error = journal.read_original(write_fd, piece.source + within, buffer.data() + done, count);
                   error != 0) {
          // Earlier runs may have overwritten these bytes of the original: the journal has them.
          return error;
        }
        done += count;
      }
      *written_end = at + take;
      if (const int error = pwrite_all(write_fd, buffer.data(), take, at); error != 0) return error;
      at += take;
    }
  }
  return 0;
}

int TransactionStream::commit_in_place(int write_fd, const CommitPlace& place, const struct stat& original_stat) {
  // Journalled: the differing runs within the original length and, for a shorter file, the
  // tail that the truncation cuts off. Written: the runs, then the part past the original end.
  std::vector<ByteRange> runs = changed_runs();
  if (runs.empty() && length_ == original_length_) return 0;  // every byte is as it was
  std::vector<ByteRange> saved = runs;
  if (length_ < original_length_) saved.push_back(ByteRange{length_, original_length_ - length_});
  int error = 0;
  std::optional<CommitJournal> journal = CommitJournal::begin(place, write_fd, original_stat, saved, &error);
  if (!journal) return error;
  long written_end = 0;
  if (length_ > original_length_) {
    // Reserve the room first: once it is there, overwriting cannot run out of space.
    error = ::posix_fallocate(write_fd, original_length_, length_ - original_length_);
    runs.push_back(ByteRange{original_length_, length_ - original_length_});
  }
  if (error == 0) error = write_runs(write_fd, runs, *journal, &written_end);
  if (error == 0 && length_ < original_length_) {
    written_end = original_length_;  // the cut-off tail must come back too
    if (::ftruncate(write_fd, length_) != 0) error = errno;
  }
  if (error == 0 && ::fdatasync(write_fd) != 0) error = errno;
  // Until the journal is gone, the next open would roll the file back: a journal that cannot
  // be removed makes the commit fail, and the file is restored to match.
  if (error == 0) error = journal->finish();
  if (error != 0) journal->restore(write_fd, written_end);
  return error;
}

bool TransactionStream::rewrites_only_a_tail() const {
  // A tag at the end (MP4 with the movie header last, APE and ID3v1 tails) that grows moves no
  // audio: rewriting the tail in place, journalled, beats copying the whole file.
  return std::max(length_, original_length_) - first_changed() <= original_length_ / kTailFraction;
}

int TransactionStream::write_copy(int fd) {
  long start = 0;
  for (const Piece& piece : pieces_) {
    int error = 0;
    if (piece.in_memory()) {
      error = pwrite_all(fd, piece.bytes() + piece.source, piece.length, start);
    } else {
      error = copy_data_extents(original_.fd(), piece.source, piece.length, fd, start);
    }
    if (error != 0) return error;
    start += piece.length;
  }
  if (::ftruncate(fd, length_) != 0) return errno;
  return 0;
}

std::optional<TransactionStream::MovedTail> TransactionStream::moved_tail() const {
  std::optional<MovedTail> tail;
  long offset = length_;
  long source_end = original_length_;
  for (auto piece = pieces_.rbegin(); piece != pieces_.rend(); ++piece) {
    if (piece->in_memory() || piece->source + piece->length != source_end) break;
    offset -= piece->length;
    source_end = piece->source;
    tail = MovedTail{offset, piece->source};
  }
  return tail;
}

bool TransactionStream::commits_by_rename(const struct stat& original_stat) const {
  return moves_bytes() && original_stat.st_nlink <= 1 && !rewrites_only_a_tail();
}

StagedReader TransactionStream::staged_reader() {
  return [this](long offset, long length) {
    const TagLib::ByteVector bytes = read_at(offset, static_cast<unsigned long>(length));
    return std::string(bytes.data(), bytes.size());
  };
}

StagedReader TransactionStream::original_reader() {
  return [this](long offset, long length) {
    const TagLib::ByteVector bytes = original_.read_at(offset, static_cast<unsigned long>(length));
    return std::string(bytes.data(), bytes.size());
  };
}

void TransactionStream::put_back_dropped_room(FrontPadding padding) {
  if (padding == FrontPadding::None || !modified_) return;
  const std::optional<MovedTail> tail = moved_tail();
  if (!tail || tail->offset >= tail->source) return;  // not a shrink at the front
  const long removed = tail->source - tail->offset;
  // Room beyond what TagLib keeps as padding of a tag it saves (1 %, at most 1 MiB) is
  // better given back; a small file is cheap to rewrite either way.
  constexpr long kMinKept = 64 << 10;
  constexpr long kMaxKept = 1 << 20;
  const long most_kept = std::max(kMinKept, std::min(original_length_ / 100, kMaxKept));
  if (removed < smallest_front_padding(padding) || removed > most_kept) return;
  // Only room that was there: a tag that shrank on its own gives its bytes back, as always.
  if (dropped_front_room(padding, original_reader(), original_length_) <= 0) return;
  const std::optional<std::vector<StagedEdit>> edits = grow_front_padding(padding, staged_reader(), length_, removed);
  if (!edits || original_.error() != 0) return;
  const std::vector<Piece> saved_pieces = pieces_;
  const long saved_length = length_;
  for (const StagedEdit& edit : *edits) {
    replace(edit.offset, edit.removed, edit.bytes.data(), static_cast<long>(edit.bytes.size()));
  }
  if (moves_bytes()) {
    pieces_ = saved_pieces;
    length_ = saved_length;
    cursor_index_ = 0;
    cursor_start_ = 0;
  }
}

void TransactionStream::prepare_shared_extents(const std::string& path, const struct stat& original_stat,
                                               FrontPadding padding) {
  clone_.reset();
  if (padding == FrontPadding::None || !modified_ || !commits_by_rename(original_stat)) return;
  const long block = extent_block_size(original_.fd());
  if (block <= 0 || (block & (block - 1)) != 0) return;
  const std::optional<MovedTail> tail = moved_tail();
  if (!tail) return;
  const long growth = tail->offset - tail->source;
  // A shrink that leaves too little to put back as room grows by a block instead, where the
  // original held room: that file keeps its blocks, and its room, either way.
  const bool small_shrink = growth < 0 && -growth < smallest_front_padding(padding) &&
                            dropped_front_room(padding, original_reader(), original_length_) > 0;
  if (growth <= 0 && !small_shrink) return;  // not a growth at the front
  long extra = (block - growth % block) % block;
  if (extra > 0 && extra < smallest_front_padding(padding)) extra += block;  // a header of its own needs room too
  // Whether the file system shares extents here, before any work on the content.
  const std::optional<CommitPlace> place = commit_place(path);
  if (!place) return;
  auto staged = std::make_unique<StagedFile>(*place);
  if (staged->fd() < 0 || share_extents(original_.fd(), 0, 0, staged->fd(), 0) != 0) return;
  const std::vector<Piece> saved_pieces = pieces_;
  const long saved_length = length_;
  auto give_up = [&] {
    pieces_ = saved_pieces;
    length_ = saved_length;
    cursor_index_ = 0;
    cursor_start_ = 0;
  };
  if (extra > 0) {
    const std::optional<std::vector<StagedEdit>> edits = grow_front_padding(padding, staged_reader(), length_, extra);
    if (!edits || original_.error() != 0) return give_up();
    for (const StagedEdit& edit : *edits) {
      replace(edit.offset, edit.removed, edit.bytes.data(), static_cast<long>(edit.bytes.size()));
    }
  }
  const std::optional<MovedTail> moved = moved_tail();
  const long shift = length_ - original_length_;
  if (!moved || moved->offset - moved->source != shift || shift % block != 0) return give_up();
  // The original's bytes after the split move by whole blocks; those before them stay.
  const long split = moved->source / block * block;
  if (share_extents(original_.fd(), split, 0, staged->fd(), split + shift) != 0) return give_up();
  clone_ = std::move(staged);
  clone_split_ = split;
  clone_shift_ = shift;
}

int TransactionStream::write_over_clone(int fd) {
  long start = 0;
  for (const Piece& piece : pieces_) {
    const long end = start + piece.length;
    // The part of the piece that the clone does not already hold: it holds every original
    // byte in place up to the moved ones, and those after the split moved.
    long from = start;
    long to = end;
    if (!piece.in_memory() && piece.source == start) {
      from = std::max(start, clone_split_ + clone_shift_);
    } else if (!piece.in_memory() && piece.source == start - clone_shift_) {
      to = std::min(end, clone_split_ + clone_shift_);
    }
    if (from < to) {
      const int error = piece.in_memory() ? pwrite_all(fd, piece.bytes() + piece.source + (from - start), to - from, from)
                                   : copy_all_bytes(original_.fd(), piece.source + (from - start), to - from, fd, from);
      if (error != 0) return error;
    }
    start = end;
  }
  // Only when needed: XFS zeroes the rest of the last block on every truncate, which would
  // unshare that block.
  struct stat written;
  if (::fstat(fd, &written) != 0) return errno;
  if (written.st_size != length_ && ::ftruncate(fd, length_) != 0) return errno;
  return 0;
}

int TransactionStream::replace_by_rename(const CommitPlace& place, const struct stat& original_stat,
                                         bool* in_place_instead) {
  std::unique_ptr<StagedFile> staged = std::move(clone_);
  const bool over_clone = staged != nullptr;
  if (!over_clone) staged = std::make_unique<StagedFile>(place);
  if (staged->fd() < 0) {
    *in_place_instead = may_not_create_here(staged->error());
    return staged->error();
  }
  if (const int error = over_clone ? write_over_clone(staged->fd()) : write_copy(staged->fd()); error != 0) {
    return error;
  }
  if (::fsync(staged->fd()) != 0) return errno;
  struct stat staged_stat;
  if (::fstat(staged->fd(), &staged_stat) != 0) return errno;
  if (staged_stat.st_uid != original_stat.st_uid || staged_stat.st_gid != original_stat.st_gid) {
    if (::fchown(staged->fd(), original_stat.st_uid, original_stat.st_gid) != 0) {
      *in_place_instead = true;
      return errno;
    }
  }
  // After fchown, which clears set-id bits.
  if (::fchmod(staged->fd(), original_stat.st_mode & 07777) != 0) return errno;
  // After fchmod, so that an access ACL sets the group bits exactly as the original has them.
  if (const int error = copy_extended_attributes(original_.fd(), staged->fd()); error != 0) {
    *in_place_instead = true;
    return error;
  }
  if (const int error = staged->link(); error != 0) {
    *in_place_instead = true;
    return error;
  }
  return staged->rename_over_target();
}

int TransactionStream::commit(int write_fd, const std::string& path, const struct stat& original_stat) {
  if (!modified_) return 0;
  // The files of the commit go beside the link's target, which is what gets replaced.
  const std::optional<CommitPlace> place = commit_place(path);
  if (!place) return errno;
  if (!commits_by_rename(original_stat)) return commit_in_place(write_fd, *place, original_stat);
  bool in_place_instead = false;
  const int error = replace_by_rename(*place, original_stat, &in_place_instead);
  if (in_place_instead) return commit_in_place(write_fd, *place, original_stat);
  return error;
}

}  // namespace vornelle
