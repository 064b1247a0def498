/*
 * Computes durations from raw header fields for AIFF, older Musepack and ADIF streams, without
 * decoding audio. The AIFF path walks chunks to the frame count and rate, the Musepack functions
 * share one header parser, and ADIF runs a bit reader over the header to find where the audio
 * starts. Headers that are missing, cut short or unusable give 0.0 rather than an error.
 */
#include "tags/header_durations.h"

#include <cmath>
#include <cstdint>

#include "tags/open_tag_file.h"

namespace vornelle {
namespace {

uint32_t big_endian_u32(const TagLib::ByteVector& v, unsigned int at) { return v.toUInt(at, true); }

uint32_t little_endian_u32(const TagLib::ByteVector& v, unsigned int at) { return v.toUInt(at, false); }

// An IEEE 754 80-bit extended number: sign, 15-bit exponent, 64-bit mantissa with an explicit
// integer bit.
double extended_to_double(const TagLib::ByteVector& v, unsigned int at) {
  const int exponent = ((static_cast<uint8_t>(v[at]) & 0x7F) << 8) | static_cast<uint8_t>(v[at + 1]);
  const uint64_t mantissa = v.toLongLong(at + 2, true);
  if (exponent == 0x7FFF) return 0.0;  // infinity or not a number
  // The exponent is biased by 16383 and the mantissa is a 64-bit integer, hence the further 63.
  // For 44100 the exponent is 16398 and the mantissa 0xAC44 shifted left by 48, so scaling by
  // 2^-48 gives 44100.
  const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
  return (static_cast<uint8_t>(v[at]) & 0x80) ? -value : value;
}

// Reads bits most significant first, as ADIF stores them.
class BitReader {
 public:
  explicit BitReader(const TagLib::ByteVector& bytes) : bytes_(bytes) {}
  uint32_t read(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      const size_t byte = position_ / 8;
      // Bits past the end read as zero while the position still advances, so callers can parse
      // straight through and test overran() once at the end.
      const int bit = byte < bytes_.size() ? (static_cast<uint8_t>(bytes_[byte]) >> (7 - position_ % 8)) & 1 : 0;
      value = (value << 1) | static_cast<uint32_t>(bit);
      ++position_;
    }
    return value;
  }
  void skip(size_t count) { position_ += count; }
  void align() { position_ = (position_ + 7) / 8 * 8; }
  size_t byte_position() const { return (position_ + 7) / 8; }
  bool overran() const { return byte_position() > bytes_.size(); }

 private:
  // Held by reference, so the vector must outlive the reader.
  const TagLib::ByteVector& bytes_;
  size_t position_ = 0;
};

// Skips one program configuration element.
void skip_program_config(BitReader& bits) {
  bits.skip(4 + 2 + 4);  // element instance tag, object type, sampling frequency index
  const uint32_t front = bits.read(4);
  const uint32_t side = bits.read(4);
  const uint32_t back = bits.read(4);
  const uint32_t lfe = bits.read(2);
  const uint32_t assoc = bits.read(3);
  const uint32_t coupling = bits.read(4);
  if (bits.read(1)) bits.skip(4);  // mono mixdown
  if (bits.read(1)) bits.skip(4);  // stereo mixdown
  if (bits.read(1)) bits.skip(3);  // matrix mixdown
  // Front, side, back and coupling entries take 5 bits each, the others 4. Miscounting here would
  // misplace the comment length and everything after it.
  bits.skip(5 * (front + side + back) + 4 * (lfe + assoc) + 5 * coupling);
  bits.align();
  bits.skip(8 * bits.read(8));  // comment
}

}  // namespace

double aiff_comm_seconds(FdStream& stream) {
  const long size = stream.length();
  constexpr int kMaxChunks = 50000;
  long at = 12;
  for (int i = 0; i < kMaxChunks && at + 8 <= size; ++i) {
    const TagLib::ByteVector header = stream.read_at(at, 8);
    if (header.size() < 8) return 0.0;
    const long length = big_endian_u32(header, 4);
    if (header.startsWith("COMM")) {
      const TagLib::ByteVector comm = stream.read_at(at + 8, 18);
      if (length < 18 || comm.size() < 18) return 0.0;
      const double rate = extended_to_double(comm, 8);
      const double frames = big_endian_u32(comm, 2);
      return rate > 0 && std::isfinite(rate) ? frames / rate : 0.0;
    }
    // Chunks are padded to an even length: a length of 5 advances 8 + 5 + 1 = 14 bytes.
    at += 8 + length + (length & 1);
  }
  return 0.0;
}

namespace {

// The Musepack SV4-SV6 header after the leading tag: version and frame count, or version 0.
struct MusepackOldHeader {
  int version = 0;
  uint32_t frames = 0;
};

// Moves the stream's position and does not restore it.
MusepackOldHeader read_musepack_old_header(TagLib::IOStream& stream) {
  stream.seek(leading_id3v2_size(stream), TagLib::IOStream::Beginning);
  const TagLib::ByteVector header = stream.readBlock(8);
  if (header.size() < 8) return {};
  const uint32_t word = little_endian_u32(header, 0);
  const int version = static_cast<int>((word >> 11) & 0x3FF);
  if (version < 4 || version > 6) return {};
  // SV4 keeps a 16-bit count in the upper half of the second word; SV5 and SV6 use all 32 bits.
  const uint32_t frames = version == 4 ? header.toUShort(6, false) : little_endian_u32(header, 4);
  if (frames == 0) return {};
  return {version, frames};
}

}  // namespace

bool has_musepack_sv4_to_sv6_header(TagLib::IOStream& stream) { return read_musepack_old_header(stream).version != 0; }

double musepack_sv4_to_sv6_seconds(FdStream& stream) {
  const MusepackOldHeader header = read_musepack_old_header(stream);
  if (header.version == 0) return 0.0;
  const double frames = header.version < 6 ? header.frames - 1.0 : header.frames;
  const double samples = frames * 1152 - 576;
  // For 100 frames, SV6 gives 114624 samples, about 2.60 seconds. A single SV5 frame gives -576,
  // hence the zero case.
  return samples > 0 ? samples / 44100 : 0.0;
}

double adif_seconds(FdStream& stream) {
  const long start = leading_id3v2_size(stream);
  // The fixed fields and up to 16 program configurations, each at most about 300 bytes.
  const TagLib::ByteVector header = stream.read_at(start, 8192);
  if (!header.startsWith("ADIF")) return 0.0;
  BitReader bits(header);
  bits.skip(32);
  if (bits.read(1)) bits.skip(72);  // copyright id
  bits.skip(2);                     // original/copy, home
  const bool constant_rate = bits.read(1) == 0;
  const uint32_t bitrate = bits.read(23);
  // The field stores one less than the number of configurations, so 0 means one.
  const uint32_t configs = bits.read(4) + 1;
  for (uint32_t i = 0; i < configs; ++i) {
    if (constant_rate) bits.skip(20);  // buffer fullness
    skip_program_config(bits);
  }
  // Must follow the parsing loop, since a truncated header would otherwise pass as zero bits.
  if (bitrate == 0 || bits.overran()) return 0.0;
  const long audio = stream.length() - start - static_cast<long>(bits.byte_position());
  // Bytes become bits before the division: 1000000 bytes at 128000 bits per second last 62.5
  // seconds.
  return audio > 0 ? 8.0 * static_cast<double>(audio) / bitrate : 0.0;
}

}  // namespace vornelle
