#include "tags/id3v2_raw_texts.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <taglib/id3v1genres.h>
#include <taglib/tstring.h>

#include "tags/id3v2_unsynchronisation.h"

namespace vornelle {
namespace {

// More than any real tag's frames; the walk stops there.
constexpr int kMaxFrames = 100000;
// A compressed text frame inflates to at most this much.
constexpr uLong kMaxInflatedFrame = 1ul << 20;
// Compressed frames inflated for one tag: a crafted tag of many compressed title frames that
// fail to inflate must not cost a megabyte buffer each.
constexpr int kMaxInflations = 16;
// Tags up to this size are read at once; larger ones (pictures) frame header by frame header.
constexpr long kReadWholeTag = 256 * 1024;

uint32_t big_endian(const std::string& b, size_t at, int count) {
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

uint32_t synchsafe(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 7) | (static_cast<uint8_t>(b[at + static_cast<size_t>(i)]) & 0x7F);
  return v;
}

bool is_frame_id(const std::string& data, size_t at, size_t length) {
  if (at + length > data.size()) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = data[at + i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<std::string> inflate_bounded(const std::string& input, int& budget) {
  if (budget <= 0) return std::nullopt;
  --budget;
  std::string out(kMaxInflatedFrame, '\0');
  uLongf size = kMaxInflatedFrame;
  const int result = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                                reinterpret_cast<const Bytef*>(input.data()), static_cast<uLong>(input.size()));
  if (result != Z_OK) return std::nullopt;
  out.resize(size);
  return out;
}

bool utf16(int encoding) { return encoding == 1 || encoding == 2; }

// Splits off the first NUL-terminated string of `data` from `at` (two-byte NULs, aligned, in
// UTF-16); moves `at` past its terminator, or to the end.
std::string take_string(const std::string& data, size_t& at, int encoding) {
  const size_t begin = at;
  if (utf16(encoding)) {
    for (size_t i = begin; i + 1 < data.size(); i += 2) {
      if (data[i] == '\0' && data[i + 1] == '\0') {
        at = i + 2;
        return data.substr(begin, i - begin);
      }
    }
  } else {
    const size_t nul = data.find('\0', begin);
    if (nul != std::string::npos) {
      at = nul + 1;
      return data.substr(begin, nul - begin);
    }
  }
  at = data.size();
  return begin < data.size() ? data.substr(begin) : std::string();
}

// A text frame's first value, or a comment's text when its description is empty.
std::optional<std::string> text_of(const std::string& id, const std::string& body) {
  if (body.empty()) return std::nullopt;
  const int encoding = static_cast<uint8_t>(body[0]);
  if (encoding > 3) return std::nullopt;
  size_t at = 1;
  if (id == "COMM" || id == "COM") {
    if (body.size() < 4) return std::nullopt;
    at = 4;  // language
    if (!take_string(body, at, encoding).empty()) return std::nullopt;  // a described comment
    return decode_id3v2_text(encoding, take_string(body, at, encoding));
  }
  return decode_id3v2_text(encoding, take_string(body, at, encoding));
}

struct Wanted {
  const char* v3;
  const char* v2;
  std::optional<std::string> TagTexts::*slot;
};

constexpr std::array<Wanted, 5> kWanted{{
    {"TIT2", "TT2", &TagTexts::title},
    {"TPE1", "TP1", &TagTexts::artist},
    {"TALB", "TAL", &TagTexts::album},
    {"TCON", "TCO", &TagTexts::genre},
    {"COMM", "COM", &TagTexts::comment},
}};

// The bytes of a tag after its header: read from the stream on demand, or held in memory once
// unsynchronisation over the whole tag has been undone.
class TagBytes {
 public:
  TagBytes(FdStream& stream, long offset, long size) : stream_(stream), offset_(offset), size_(static_cast<size_t>(size)) {}

  size_t size() const { return size_; }

  void read_all() {
    const TagLib::ByteVector all = stream_.read_at(offset_, static_cast<unsigned long>(size_));
    memory_.assign(all.data(), all.size());
    in_memory_ = true;
    size_ = memory_.size();
  }

  void resynchronise_all() {
    read_all();
    memory_ = resynchronise(memory_);
    size_ = memory_.size();
  }

  // Up to `n` bytes at `at`, zero-filled past the end so headers can be examined in place.
  std::string read(size_t at, size_t n) const {
    std::string out;
    if (at < size_) {
      const size_t count = std::min(n, size_ - at);
      if (in_memory_) {
        out = memory_.substr(at, count);
      } else {
        const TagLib::ByteVector bytes = stream_.read_at(offset_ + static_cast<long>(at), static_cast<unsigned long>(count));
        out.assign(bytes.data(), bytes.size());
      }
    }
    out.resize(std::max(out.size(), std::min(n, kHeaderPad)), '\0');
    return out;
  }

 private:
  static constexpr size_t kHeaderPad = 10;
  FdStream& stream_;
  long offset_;
  size_t size_;
  bool in_memory_ = false;
  std::string memory_;
};

}  // namespace

std::string decode_id3v2_text(int encoding, const std::string& bytes) {
  const TagLib::ByteVector data(bytes.data(), static_cast<unsigned int>(bytes.size()));
  switch (encoding) {
    case 0: return TagLib::String(data, TagLib::String::Latin1).to8Bit(true);
    case 3: return TagLib::String(data, TagLib::String::UTF8).to8Bit(true);
    case 2: return TagLib::String(data, TagLib::String::UTF16BE).to8Bit(true);
    default: break;
  }
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<uint8_t>(bytes[0]);
    const auto b1 = static_cast<uint8_t>(bytes[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
      return TagLib::String(data, TagLib::String::UTF16).to8Bit(true);
    }
  }
  // No byte-order mark: most texts are mostly Latin letters, whose high byte is zero, so the
  // order with more zero bytes in the high position is the order of the text.
  size_t zero_even = 0;
  size_t zero_odd = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    zero_even += bytes[i] == '\0';
    zero_odd += bytes[i + 1] == '\0';
  }
  const auto order = zero_even > zero_odd ? TagLib::String::UTF16BE : TagLib::String::UTF16LE;
  return TagLib::String(data, order).to8Bit(true);
}

std::string resolve_genre_reference(const std::string& genre) {
  auto name_of_number = [](const std::string& digits) -> std::optional<std::string> {
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const TagLib::String name = TagLib::ID3v1::genre(std::stoi(digits));
    if (name.isEmpty()) return std::nullopt;
    return name.to8Bit(true);
  };
  auto name_of_reference = [&](const std::string& reference) -> std::optional<std::string> {
    if (reference == "RX") return std::string("Remix");
    if (reference == "CR") return std::string("Cover");
    return name_of_number(reference);
  };
  // TagLib hands over "(17)" as "17" and "(RX)" as "RX".
  if (std::optional<std::string> name = name_of_reference(genre)) return *name;
  if (genre.size() > 2 && genre[0] == '(' && genre[1] != '(') {
    const size_t close = genre.find(')');
    if (close != std::string::npos) {
      if (std::optional<std::string> name = name_of_reference(genre.substr(1, close - 1))) return *name;
    }
  }
  return genre;
}

std::optional<TagTexts> read_raw_id3v2_texts(FdStream& stream, long offset) {
  const TagLib::ByteVector header_bytes = stream.read_at(offset, 10);
  const std::string header(header_bytes.data(), header_bytes.size());
  if (header.size() < 10 || header.compare(0, 3, "ID3") != 0) return std::nullopt;
  const int version = static_cast<uint8_t>(header[3]);
  const auto flags = static_cast<uint8_t>(header[5]);
  if (version < 2 || version > 4) return std::nullopt;
  for (size_t i = 6; i < 10; ++i) {
    if (static_cast<uint8_t>(header[i]) & 0x80) return std::nullopt;
  }
  const uint32_t tag_size = synchsafe(header, 6);
  const long available = std::max(0L, std::min<long>(tag_size, stream.length() - offset - 10));
  // Frame headers are read one by one (the stream serves small reads from its window), bodies
  // only for the frames wanted, so a tag holding megabytes of pictures costs little. A tag
  // unsynchronised as a whole must be undone at once.
  TagBytes data(stream, offset + 10, available);
  if (version < 4 && (flags & 0x80)) {
    data.resynchronise_all();
  } else if (available <= kReadWholeTag) {
    data.read_all();  // one read serves every frame
  }

  const size_t id_size = version == 2 ? 3 : 4;
  const size_t frame_header = version == 2 ? 6 : 10;
  size_t at = 0;
  if (version > 2 && (flags & 0x40) && data.size() >= 4 && !is_frame_id(data.read(0, 4), 0, 4)) {
    // Version 2.3 counts the extended header without its size field, 2.4 with it.
    const std::string size_field = data.read(0, 4);
    const size_t extended = version == 3 ? 4 + big_endian(size_field, 0, 4) : synchsafe(size_field, 0);
    if (extended < data.size()) at = extended;
  }

  TagTexts texts;
  int inflations = kMaxInflations;
  for (int frames = 0; frames < kMaxFrames && at + frame_header <= data.size(); ++frames) {
    const std::string h = data.read(at, frame_header);
    if (h[0] == '\0') break;  // padding
    const std::string id = h.substr(0, id_size);
    size_t size = 0;
    uint16_t frame_flags = 0;
    if (version == 2) {
      size = big_endian(h, 3, 3);
    } else if (version == 3) {
      size = big_endian(h, 4, 4);
      frame_flags = static_cast<uint16_t>(big_endian(h, 8, 2));
    } else {
      size = synchsafe(h, 4);
      const size_t plain = big_endian(h, 4, 4);
      // iTunes writes plain sizes in version 2.4 tags: take the size that leads to a frame.
      auto leads_to_frame = [&](size_t length) {
        const size_t next = at + frame_header + length;
        if (next >= data.size()) return next == data.size();
        const std::string id_there = data.read(next, 4);
        return id_there[0] == '\0' || is_frame_id(id_there, 0, 4);
      };
      if (size != plain && !leads_to_frame(size) && leads_to_frame(plain)) size = plain;
      frame_flags = static_cast<uint16_t>(big_endian(h, 8, 2));
    }
    const size_t body_start = at + frame_header;
    at = body_start + size;
    if (size == 0 || !is_frame_id(h, 0, id_size)) continue;  // skipped, as mutagen does
    bool wanted_frame = false;
    for (const Wanted& wanted : kWanted) {
      wanted_frame = wanted_frame || (id == (version == 2 ? wanted.v2 : wanted.v3) && !(texts.*wanted.slot).has_value());
    }
    // A frame that runs past the tag ends the walk, as in TagLib and FFmpeg: its size is
    // wrong, so the bytes after it are no frames one can trust.
    if (body_start + size > data.size()) break;
    if (!wanted_frame || size > kMaxInflatedFrame) continue;
    std::string body = data.read(body_start, size);
    if (version == 3) {
      if (frame_flags & 0x0040) continue;  // encrypted
      size_t skip = (frame_flags & 0x0080) ? 4 : 0;
      if (frame_flags & 0x0020) ++skip;  // group
      if (skip > body.size()) continue;
      body.erase(0, skip);
      if (frame_flags & 0x0080) {
        std::optional<std::string> inflated = inflate_bounded(body, inflations);
        if (!inflated) continue;
        body = *std::move(inflated);
      }
    } else if (version == 4) {
      if (frame_flags & 0x0004) continue;  // encrypted
      if (frame_flags & 0x0040) {           // group
        if (body.empty()) continue;
        body.erase(0, 1);
      }
      if (frame_flags & 0x0001) {  // data length indicator
        if (body.size() < 4) continue;
        body.erase(0, 4);
      }
      if ((frame_flags & 0x0002) || (flags & 0x80)) body = resynchronise(body);
      if (frame_flags & 0x0008) {
        std::optional<std::string> inflated = inflate_bounded(body, inflations);
        if (!inflated) continue;
        body = *std::move(inflated);
      }
    }
    for (const Wanted& wanted : kWanted) {
      if (id != (version == 2 ? wanted.v2 : wanted.v3) || (texts.*wanted.slot).has_value()) continue;
      texts.*wanted.slot = text_of(id, body);
    }
  }
  return texts;
}

}  // namespace vornelle
