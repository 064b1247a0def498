#pragma once

// The I/O floor of a tag read: reads with pread only the byte ranges that duration, texts
// and the first picture occupy, and nothing else. MP3: the ID3v2 tag and the first frame
// (Xing/Info header); FLAC: the metadata blocks except padding and seek table; Opus: the
// pages of the identification and comment packets and the last page (granule position);
// MP4: the atom headers on the way, mdhd and hdlr of each track and the whole udta, never
// the sample tables or the media data. Vorbis is read like Opus.
// Without the picture (a result that does not use it): MP3 reads the APIC frame headers
// only, FLAC the PICTURE block headers, MP4 the covr atom header; an Ogg picture sits
// inside the comment packet and stays counted.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vornelle::bench {

enum class Format { Mp3, Flac, Opus, Vorbis, M4b };

enum class Picture { Included, Skipped };

struct RangeRead {
  bool ok = false;
  long long bytes = 0;        // bytes read
  long long sample_table = 0; // MP4: bytes of the minf atoms (sample tables) stepped over
};

class RangeReader {
 public:
  explicit RangeReader(const std::string& path, Picture picture = Picture::Included)
      : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)), skip_picture_(picture == Picture::Skipped) {
    if (fd_ >= 0) size_ = lseek(fd_, 0, SEEK_END);
  }
  ~RangeReader() {
    if (fd_ >= 0) close(fd_);
  }
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  RangeRead read(Format format) {
    if (fd_ < 0) return result_;
    switch (format) {
      case Format::Mp3: result_.ok = read_mp3(); break;
      case Format::Flac: result_.ok = read_flac(); break;
      case Format::Opus:
      case Format::Vorbis: result_.ok = read_ogg(); break;
      case Format::M4b: result_.ok = read_mp4(0, size_, 0); break;
    }
    return result_;
  }

 private:
  bool fetch(long long offset, size_t length, std::vector<uint8_t>& out) {
    out.resize(length);
    if (offset < 0 || length == 0 || offset + static_cast<long long>(length) > size_) return false;
    const ssize_t n = pread(fd_, out.data(), length, offset);
    if (n != static_cast<ssize_t>(length)) return false;
    result_.bytes += n;
    return true;
  }

  static uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }

  bool read_mp3() {
    std::vector<uint8_t> b;
    if (!fetch(0, 10, b) || std::memcmp(b.data(), "ID3", 3) != 0) return false;
    const long long tag = 10 + ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F)) +
                          ((b[5] & 0x10) ? 10 : 0);
    if (skip_picture_ ? !read_id3v2_frames(b[3], tag) : !fetch(10, static_cast<size_t>(tag - 10), b)) return false;
    // The first frame starts right after the tag in these files; its Xing/Info header lies
    // within the first 200 bytes.
    return fetch(tag, 200, b) && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0;
  }

  // The frames of an ID3v2 tag of `version` 3 or 4 ending at `end`, picture bodies skipped;
  // padding (a zero frame id) ends the walk.
  bool read_id3v2_frames(int version, long long end) {
    std::vector<uint8_t> b;
    long long at = 10;
    while (at + 10 <= end) {
      if (!fetch(at, 10, b)) return false;
      if (b[0] == 0) return true;
      const long long size = version == 4 ? (b[4] & 0x7F) << 21 | (b[5] & 0x7F) << 14 | (b[6] & 0x7F) << 7 | (b[7] & 0x7F)
                                          : static_cast<long long>(be32(b.data() + 4));
      const bool picture = std::memcmp(b.data(), "APIC", 4) == 0;
      if (!picture && size > 0 && !fetch(at + 10, static_cast<size_t>(size), b)) return false;
      at += 10 + size;
    }
    return true;
  }

  bool read_flac() {
    std::vector<uint8_t> b;
    if (!fetch(0, 4, b) || std::memcmp(b.data(), "fLaC", 4) != 0) return false;
    long long at = 4;
    for (int blocks = 0; blocks < 10000; ++blocks) {
      if (!fetch(at, 4, b)) return false;
      const bool last = b[0] & 0x80;
      const int type = b[0] & 0x7F;
      const long long length = b[1] << 16 | b[2] << 8 | b[3];
      // STREAMINFO, VORBIS_COMMENT, PICTURE
      const bool needed = type == 0 || type == 4 || (type == 6 && !skip_picture_);
      if (needed && length > 0 && !fetch(at + 4, static_cast<size_t>(length), b)) return false;
      at += 4 + length;
      if (last) return true;
    }
    return false;
  }

  bool read_ogg() {
    std::vector<uint8_t> b;
    long long at = 0;
    int packets_done = 0;
    while (packets_done < 2) {
      if (!fetch(at, 27, b) || std::memcmp(b.data(), "OggS", 4) != 0) return false;
      const int segments = b[26];
      if (!fetch(at + 27, static_cast<size_t>(segments), b)) return false;
      long long body = 0;
      for (int i = 0; i < segments; ++i) {
        body += b[i];
        if (b[i] < 255) ++packets_done;
      }
      if (body > 0 && !fetch(at + 27 + segments, static_cast<size_t>(body), b)) return false;
      at += 27 + segments + body;
    }
    // The last page holds the final granule position; pages are at most 65307 bytes.
    for (long long window = 4096; window <= 65536 * 2; window *= 2) {
      const long long start = size_ > window ? size_ - window : 0;
      if (!fetch(start, static_cast<size_t>(size_ - start), b)) return false;
      for (long long i = static_cast<long long>(b.size()) - 27; i >= 0; --i) {
        if (std::memcmp(b.data() + i, "OggS", 4) == 0 && (b[static_cast<size_t>(i) + 5] & 4)) return true;
      }
      if (start == 0) return false;
    }
    return false;
  }

  // Walks the atoms of [begin, end) at nesting `depth`, descending into the containers on
  // the way to mdhd, hdlr and udta; without the picture also into udta, meta and ilst
  // (`in_udta`), where every atom but covr is read whole.
  bool read_mp4(long long begin, long long end, int depth, bool in_udta = false) {
    if (depth > 8) return false;
    std::vector<uint8_t> b;
    long long at = begin;
    while (at + 8 <= end) {
      if (!fetch(at, 8, b)) return false;
      long long length = be32(b.data());
      const std::string type(reinterpret_cast<const char*>(b.data() + 4), 4);
      long long header = 8;
      if (length == 1) {
        if (!fetch(at + 8, 8, b)) return false;
        length = static_cast<long long>(uint64_t{be32(b.data())} << 32 | be32(b.data() + 4));
        header = 16;
      } else if (length == 0) {
        length = end - at;
      }
      if (length < header || at + length > end) return false;
      const long long body = at + header;
      if (in_udta) {
        if (type == "meta") {
          // A full atom: version and flags, then its children.
          if (!fetch(body, 4, b) || !read_mp4(body + 4, at + length, depth + 1, true)) return false;
        } else if (type == "ilst") {
          if (!read_mp4(body, at + length, depth + 1, true)) return false;
        } else if (type != "covr" && length > header) {  // of covr the header alone
          if (!fetch(body, static_cast<size_t>(length - header), b)) return false;
        }
      } else if (type == "moov" || type == "trak" || type == "mdia") {
        if (!read_mp4(body, at + length, depth + 1)) return false;
      } else if (type == "udta" && skip_picture_) {
        if (!read_mp4(body, at + length, depth + 1, true)) return false;
      } else if (type == "mdhd" || type == "hdlr" || type == "udta") {
        if (!fetch(body, static_cast<size_t>(length - header), b)) return false;
      } else if (type == "minf") {
        result_.sample_table += length;
      }
      at += length;
    }
    return true;
  }

  int fd_ = -1;
  bool skip_picture_ = false;
  long long size_ = 0;
  RangeRead result_;
};

inline RangeRead read_tag_ranges(const std::string& path, Format format, Picture picture = Picture::Included) {
  return RangeReader(path, picture).read(format);
}

}  // namespace vornelle::bench
