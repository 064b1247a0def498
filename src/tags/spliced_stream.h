#pragma once

#include <vector>

#include <taglib/tbytevector.h>
#include <taglib/tiostream.h>

namespace vornelle {

// One change a SplicedStream shows: the inner bytes [offset, offset + length) read as `bytes`,
// which may be shorter or longer than what they replace.
struct Splice {
  long offset = 0;
  long length = 0;
  TagLib::ByteVector bytes;
};

// A read-only TagLib stream that shows another stream with some of its byte ranges replaced;
// every byte after a replaced range appears shifted by the difference in size. Writes are
// refused (readOnly() is true and they change nothing), so a file opened over it can never
// be saved through it.
class SplicedStream : public TagLib::IOStream {
 public:
  // `splices` must be sorted by offset, must not overlap and must lie within the inner
  // stream's current length, which the view takes as fixed. `inner` must outlive the view.
  SplicedStream(TagLib::IOStream& inner, const std::vector<Splice>& splices);

  TagLib::FileName name() const override { return inner_.name(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long = 0, unsigned long = 0) override {}
  void removeBlock(unsigned long = 0, unsigned long = 0) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return inner_.isOpen(); }
  void seek(long offset, Position p = Beginning) override;
  void clear() override { inner_.clear(); }
  long tell() const override { return position_; }
  long length() override { return length_; }
  void truncate(long) override {}

 private:
  // A run of the view: inner bytes from `inner_offset`, or `literal` when inner_offset < 0.
  struct Piece {
    long start = 0;
    long length = 0;
    long inner_offset = -1;
    TagLib::ByteVector literal;
  };

  TagLib::IOStream& inner_;
  std::vector<Piece> pieces_;
  long length_ = 0;
  long position_ = 0;
};

}  // namespace vornelle
