#pragma once

#include <taglib/tiostream.h>

namespace vornelle {

// A read-only TagLib stream that shows another stream as it is, except that a read of a
// whole covr atom's payload (the one read TagLib's covr parser makes) returns the payload
// with the image of each "data" atom cut to its first kStubPictureBytes bytes and that data
// atom's size adjusted; the images are not read. TagLib parses the payload from that block
// alone, so nothing else it reads changes. Data atoms are walked as TagLib's covr parser
// walks them; from the first one that parser would stop at or read past its end, the payload
// is returned whole.
class Mp4CoverCutStream : public TagLib::IOStream {
 public:
  // `inner` must outlive the view.
  explicit Mp4CoverCutStream(TagLib::IOStream& inner) : inner_(inner) {}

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
  long length() override { return inner_.length(); }
  void truncate(long) override {}

 private:
  // The covr payload [begin, end) with its images cut.
  TagLib::ByteVector cut_payload(long begin, long end);

  TagLib::IOStream& inner_;
  long position_ = 0;
};

}  // namespace vornelle
