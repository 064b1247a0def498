#pragma once

#include <taglib/tiostream.h>

namespace vornelle {

// A TagLib stream that shows only a window of another stream: `head` bytes at the start and
// `tail` bytes at the end are hidden. Saving through it keeps a leading ID3v2 tag and a
// trailing ID3v1 tag byte-identical, where the FLAC and APE-family classes would re-render
// them otherwise.
class WindowStream : public TagLib::IOStream {
 public:
  // `inner` must outlive the window; head + tail must not exceed its length.
  WindowStream(TagLib::IOStream& inner, long head, long tail);

  TagLib::FileName name() const override { return inner_.name(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
  void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
  bool readOnly() const override { return inner_.readOnly(); }
  bool isOpen() const override { return inner_.isOpen(); }
  void seek(long offset, Position p = Beginning) override;
  void clear() override { inner_.clear(); }
  long tell() const override { return position_; }
  long length() override;
  void truncate(long length) override;

 private:
  TagLib::IOStream& inner_;
  long head_;
  long tail_;
  long position_ = 0;
};

// Returns the size of an ID3v1 tag at the end of the stream (128 when "TAG" starts 128
// bytes before the end), else 0.
long trailing_id3v1_size(TagLib::IOStream& stream);

}  // namespace vornelle
