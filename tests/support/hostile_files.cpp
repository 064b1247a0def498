/*
 * Builds audio files in memory whose sizes, counts or nesting strain a tag reader, along with some
 * demanding but readable ones. Small helpers encode integers and frames, take a FLAC or Ogg
 * fixture apart and put it together again with changed blocks or packets. The lengths and
 * checksums around a change are recomputed, so that the altered field is the one thing out of
 * line. hostile_files() lists named builders, and write_hostile_file() runs one and stores its
 * bytes under the name and extension given there. run_with_stack() runs a callback on a thread
 * with a chosen stack size.
 */
#include "support/hostile_files.h"

#include <pthread.h>
#include <zlib.h>

#include <array>
#include <stdexcept>

#include "support/test_support.h"

namespace vornelle::test {
namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// Drops the top byte, so v must stay below 2^24 for the length to be right.
std::string be24(uint32_t v) { return be32(v).substr(1); }
// Seven bits go into each byte and the top bit stays clear, so 28 bits fit and higher ones are
// lost. 257 becomes 00 00 02 01, since 2 * 128 + 1 = 257.
std::string synch_safe(uint32_t v) {
  return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F), static_cast<char>((v >> 7) & 0x7F),
          static_cast<char>(v & 0x7F)};
}
// Each char goes through uint8_t first; a negative char would otherwise spread its sign over the
// upper bytes. The caller must make sure that at + 3 is inside b.
uint32_t read_be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 | static_cast<uint8_t>(b[at + 3]);
}

std::string fixture(std::string_view name) {
  const std::string bytes = read_file(fixture_dir() / name);
  // An empty fixture counts as missing, so that the builders, which index into the bytes, stop
  // here with a clear message.
  if (bytes.empty()) throw std::runtime_error("missing fixture " + std::string(name));
  return bytes;
}

// An ID3v2 tag of `version` around `frames`, with some padding.
std::string id3v2_tag(int version, const std::string& frames) {
  const std::string padding(64, '\0');
  // The size covers frames and padding but not the 10-byte header itself, as ID3v2 requires.
  return std::string("ID3") + static_cast<char>(version) + '\0' + '\0' + synch_safe(frames.size() + padding.size()) +
         frames + padding;
}

// The extra byte in the size is the text encoding, 0 for Latin-1. The title "x" thus makes 10 + 1
// + 1 = 12 bytes. The frame also serves in 2.4 tags, because sizes below 128 look the same in
// plain and synch-safe form.
std::string text_frame_v3(std::string_view id, std::string_view text) {
  return std::string(id) + be32(static_cast<uint32_t>(text.size() + 1)) + std::string(2, '\0') + '\0' + std::string(text);
}

// Deflates `size` bytes in a zlib stream: zeros, or random letters from the first
// `alphabet` of a..z.
std::string deflated(uint64_t size, int alphabet) {
  z_stream z{};
  deflateInit(&z, alphabet > 0 ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION);
  // One block of 1 MiB is fed again and again, so memory use does not grow with size. Deflate
  // looks back 32 KiB at most, so it cannot profit from the repetition of random letters.
  std::string input(1 << 20, '\0');
  if (alphabet > 0) {
    // A fixed seed makes each build give the same bytes.
    uint32_t state = 12345;
    for (char& c : input) {
      state = state * 1103515245 + 12345;
      c = static_cast<char>('a' + (state >> 16) % alphabet);
    }
  }
  std::string out;
  std::array<char, 1 << 16> buffer{};
  uint64_t left = size;
  int flush = Z_NO_FLUSH;
  for (;;) {
    // Refills only when zlib has used up its input and the end has not been announced. After that,
    // the loop just drains output until Z_STREAM_END.
    if (z.avail_in == 0 && flush != Z_FINISH) {
      const uint64_t take = std::min<uint64_t>(left, input.size());
      left -= take;
      z.next_in = reinterpret_cast<Bytef*>(input.data());
      z.avail_in = static_cast<uInt>(take);
      // The last block is announced together with its data. For 200 KiB that is the first pass;
      // for 64 MiB it is the 64th.
      if (left == 0) flush = Z_FINISH;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = deflate(&z, flush);
    out.append(buffer.data(), buffer.size() - z.avail_out);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

struct FlacLayout {
  std::vector<std::pair<uint8_t, std::string>> blocks;  // type, body
  std::string audio;
};

// Expects a well-formed file, with blocks up to one that carries the last-block flag; everything
// after that block is kept as audio.
FlacLayout flac_layout(const std::string& file) {
  FlacLayout layout;
  size_t pos = 4;  // "fLaC"
  for (;;) {
    const auto flags = static_cast<uint8_t>(file[pos]);
    // The four bytes hold the flag and type followed by a 24-bit length, so the mask leaves just
    // the length.
    const uint32_t length = read_be32(file, pos) & 0xFFFFFF;
    // The type is stored without its last-block bit, so blocks can be inserted or removed freely;
    // render_flac() sets the bit again on whichever block ends up last.
    layout.blocks.emplace_back(flags & 0x7F, file.substr(pos + 4, length));
    pos += 4 + length;
    if (flags & 0x80) break;
  }
  layout.audio = file.substr(pos);
  return layout;
}

std::string render_flac(const FlacLayout& layout) {
  std::string out = "fLaC";
  for (size_t i = 0; i < layout.blocks.size(); ++i) {
    const auto& [type, body] = layout.blocks[i];
    const bool last = i + 1 == layout.blocks.size();
    out += static_cast<char>(type | (last ? 0x80 : 0));
    out += be24(static_cast<uint32_t>(body.size()));
    out += body;
  }
  return out + layout.audio;
}

// Ogg's CRC takes the high bit first, starts at zero and has no final inversion, so zlib's crc32()
// would give other values. The table is built once, on the first call.
uint32_t ogg_crc(std::string_view page) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (const char c : page) crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<uint8_t>(c)) & 0xFF];
  return crc;
}

// One Ogg page: header fields from `like` (a page of the same stream), the given sequence
// number, flags and segments, with a fresh checksum.
std::string ogg_page(std::string_view like, uint32_t sequence, uint8_t flags, const std::string& lacing,
                     const std::string& body) {
  // The first 27 bytes are the fixed page header. Granule position and stream serial number are
  // kept from like; the fields at 5, 18, 22 and 26 are overwritten below.
  std::string page(like.substr(0, 27));
  page[5] = static_cast<char>(flags);
  page.replace(18, 4, le32(sequence));
  // The checksum is defined over the page with its own field zeroed, so it is cleared first and
  // filled in last.
  page.replace(22, 4, std::string(4, '\0'));
  // The segment count is a single byte, so lacing may hold 255 entries at most.
  page[26] = static_cast<char>(lacing.size());
  page += lacing + body;
  page.replace(22, 4, le32(ogg_crc(page)));
  return page;
}

struct OggLayout {
  std::vector<std::string> header_packets;
  std::vector<std::string> audio_pages;
  std::string first_page;
};

// Collects the leading header packets from their segments and keeps the later pages whole. A
// packet may run over several pages, which is why packet lives outside the page loop.
OggLayout ogg_layout(const std::string& file, size_t header_packet_count) {
  OggLayout layout;
  std::string packet;
  size_t pos = 0;
  while (pos + 27 <= file.size()) {
    const size_t segments = static_cast<uint8_t>(file[pos + 26]);
    size_t data = pos + 27 + segments;
    size_t end = data;
    for (size_t i = 0; i < segments; ++i) end += static_cast<uint8_t>(file[pos + 27 + i]);
    if (layout.first_page.empty()) layout.first_page = file.substr(pos, end - pos);
    // Decided once per page: the page on which the last header packet ends is still split into
    // packets, and audio is taken from the next page on.
    if (layout.header_packets.size() >= header_packet_count) {
      layout.audio_pages.push_back(file.substr(pos, end - pos));
    } else {
      for (size_t i = 0; i < segments; ++i) {
        const size_t lace = static_cast<uint8_t>(file[pos + 27 + i]);
        packet += file.substr(data, lace);
        data += lace;
        // A segment shorter than 255 bytes ends its packet. A packet of 510 bytes is therefore
        // laced as 255, 255, 0.
        if (lace < 255) {
          layout.header_packets.push_back(packet);
          packet.clear();
        }
      }
    }
    pos = end;
  }
  return layout;
}

// Each atom is a bare 8-byte header, so a million of them add 8 MB. Appending leaves earlier bytes
// in place, and with them the absolute offsets stored in the file.
std::string mp4_with_free_atoms(size_t count) {
  std::string file = fixture("guard_base.m4a");
  file.reserve(file.size() + count * 8);
  for (size_t i = 0; i < count; ++i) file += be32(8) + "free";
  return file;
}

std::string riff_with_chunks(bool aiff, size_t count) {
  std::string file = fixture(aiff ? "guard_base.aiff" : "guard_base.wav");
  file.reserve(file.size() + count * 8);
  // An empty chunk has the same zero size in either byte order, so one form serves both formats.
  for (size_t i = 0; i < count; ++i) file += std::string("junk") + std::string(4, '\0');
  // The outer size leaves out its own 8 bytes, name and size. RIFF stores it little-endian, AIFF
  // big-endian.
  const uint32_t size = static_cast<uint32_t>(file.size() - 8);
  file.replace(4, 4, aiff ? be32(size) : le32(size));
  return file;
}

// A RIFF or AIFF file whose first chunk is an "ID3 " chunk holding `tag`, followed by the
// chunks of the base fixture or by nothing.
std::string riff_with_id3_chunk(bool aiff, const std::string& tag, bool keep_audio) {
  const std::string base = fixture(aiff ? "guard_base.aiff" : "guard_base.wav");
  std::string file = base.substr(0, 12);
  file += std::string("ID3 ") + (aiff ? be32(tag.size()) : le32(tag.size())) + tag;
  // Chunks start on even offsets. The pad byte is not part of the chunk's size but does count in
  // the outer size computed below.
  if (tag.size() & 1) file += '\0';
  if (keep_audio) file += base.substr(12);
  const uint32_t size = static_cast<uint32_t>(file.size() - 8);
  file.replace(4, 4, aiff ? be32(size) : le32(size));
  return file;
}

// The insertion point is after the first block, because FLAC requires STREAMINFO to lead. Each
// added block costs only its 4-byte header, so a million of them take 4 MB.
std::string flac_with_blocks(size_t count) {
  FlacLayout layout = flac_layout(fixture("guard_base.flac"));
  // Empty seek tables are kept as metadata blocks by TagLib, one object each.
  layout.blocks.insert(layout.blocks.begin() + 1, count, {3, std::string()});
  return render_flac(layout);
}

}  // namespace

// Returns the fixture without its leading ID3v2 tag, so that a built tag can take its place. The
// size in bytes 6 to 9 is synch-safe: 00 00 02 01 means 257, and 267 bytes are skipped with the
// header. The fixture must start with such a tag.
std::string mpeg_audio() {
  const std::string file = fixture("guard_base.mp3");
  uint32_t size = 0;
  for (size_t i = 6; i < 10; ++i) size = (size << 7) | static_cast<uint8_t>(file[i]);
  return file.substr(10 + size);
}

std::string mp4_nested_moov(int depth) {
  std::string file = be32(20) + "ftypM4A " + be32(0) + "M4A ";
  file.reserve(file.size() + static_cast<size_t>(depth) * 8);
  // Every atom's size reaches to the end of the file, so each holds all later ones. For depth 3
  // the sizes are 24, 16 and 8.
  for (int i = 0; i < depth; ++i) file += be32(static_cast<uint32_t>(8 * (depth - i))) + "moov";
  return file;
}

std::string id3v2_nested_chapters(int depth) {
  // Each level is a CHAP frame whose only embedded frame is the next level; the innermost
  // holds a title. Sizes are plain 32-bit numbers in ID3v2.3.
  const std::string innermost_title = text_frame_v3("TIT2", "x");
  // An element ID "c" with its terminator, then four 32-bit times and offsets: 18 bytes, which
  // makes 28 for each level with the frame header.
  const std::string chapter_fields = std::string("c\0", 2) + std::string(16, '\0');
  std::string frames;
  const size_t level_size = 10 + chapter_fields.size();
  frames.reserve(static_cast<size_t>(depth) * level_size + innermost_title.size());
  for (int i = 0; i < depth; ++i) {
    // Computing the sizes up front lets the levels be written from the outside in, without copying
    // inner ones again. For depth 2 the outer body is 18 + 28 + 12 = 58 bytes and the inner one 18
    // + 12 = 30.
    const size_t body = chapter_fields.size() + level_size * static_cast<size_t>(depth - 1 - i) + innermost_title.size();
    frames += "CHAP" + be32(static_cast<uint32_t>(body)) + std::string(2, '\0') + chapter_fields;
  }
  frames += innermost_title;
  return id3v2_tag(3, frames) + mpeg_audio();
}

std::string id3v2_compressed_frame(int version, uint64_t inflated_size, int alphabet) {
  const std::string compressed = deflated(inflated_size, alphabet);
  std::string frame;
  if (version == 4) {
    // Compression needs the data length indicator in 2.4.
    const std::string body = synch_safe(static_cast<uint32_t>(std::min<uint64_t>(inflated_size, 0x0FFFFFFF))) + compressed;
    // The flag 0x09 combines compression (0x08) with the data length indicator (0x01).
    frame = "PRIV" + synch_safe(static_cast<uint32_t>(body.size())) + '\0' + static_cast<char>(0x09) + body;
  } else {
    // In 2.3 the flag 0x80 means compression, and a plain 32-bit inflated size comes before the
    // data.
    const std::string body = be32(static_cast<uint32_t>(inflated_size)) + compressed;
    frame = "PRIV" + be32(static_cast<uint32_t>(body.size())) + '\0' + static_cast<char>(0x80) + body;
  }
  return id3v2_tag(version, text_frame_v3("TIT2", "Compressed") + frame) + mpeg_audio();
}

std::string id3v2_data_length_overrun(int frames) {
  // Small TXXX frames whose data length indicators claim 256 MiB, before a 1 MiB frame: TagLib
  // copies the rest of the tag into each of them.
  std::string tag;
  // The literal is split because "\x03d" would be read as one hex escape. The length 4 keeps the
  // NUL between description and value.
  const std::string body = synch_safe(0x0FFFFFFF) + std::string("\x03" "d\0v", 4);
  // Each frame takes 18 bytes, so 200 of them are only 3,600 bytes, but a copy of the rest of the
  // tag for each adds up to about 200 MiB.
  for (int i = 0; i < frames; ++i) tag += "TXXX" + synch_safe(body.size()) + '\0' + '\x01' + body;
  const std::string blob = '\x03' + std::string(1 << 20, 'x');
  tag += "TXXX" + synch_safe(blob.size()) + std::string(2, '\0') + blob;
  return id3v2_tag(4, tag) + mpeg_audio();
}

std::string vorbis_comment_wrapping() {
  // The first field's length takes TagLib's 32-bit position back to that same field, so it
  // copies the rest of the block once for every field it was told about.
  std::string fields = le32(0xFFFFFFFCu) + "TITLE=wrap";
  fields += std::string(16 * 1024, 'a');
  // The 9 bytes are those written ahead of the fields. With 16,398 bytes of fields the count is
  // 16,407 / 4 - 2 = 4,099, about as many 4-byte lengths as the block has room for.
  const uint32_t count = static_cast<uint32_t>((fields.size() + 9) / 4 - 2);
  return le32(1) + "x" + le32(count) + fields;
}

std::string flac_with_comment(const std::string& comment) {
  FlacLayout layout = flac_layout(fixture("guard_base.flac"));
  // The fixture's own comment blocks go first, so the given one is the sole comment in the file.
  std::erase_if(layout.blocks, [](const auto& block) { return block.first == 4; });
  layout.blocks.insert(layout.blocks.begin() + 1, {4, comment});
  return render_flac(layout);
}

std::string ogg_with_comment(std::string_view base_fixture, const std::string& comment_packet) {
  const std::string file = fixture(base_fixture);
  const bool vorbis = base_fixture.ends_with(".ogg");
  // Vorbis has three header packets, while the Opus and Speex fixtures have two. In all of them
  // the comment is the second, at index 1.
  OggLayout layout = ogg_layout(file, vorbis ? 3 : 2);
  layout.header_packets[1] = comment_packet;
  std::string out = layout.first_page;  // the identification header, alone on the first page
  uint32_t sequence = 1;
  std::string lacing;
  std::string body;
  // Writes the collected segments as one page and starts the next. The flag 1 marks a page that
  // opens in the middle of a packet.
  auto flush = [&](bool continued) {
    out += ogg_page(layout.first_page, sequence++, continued ? 1 : 0, lacing, body);
    lacing.clear();
    body.clear();
  };
  bool continued = false;
  for (size_t p = 1; p < layout.header_packets.size(); ++p) {
    const std::string& packet = layout.header_packets[p];
    size_t pos = 0;
    for (;;) {
      // At the end of a packet whose length is a multiple of 255 this gives 0, and that empty
      // segment is needed to end the packet.
      const size_t lace = std::min<size_t>(255, packet.size() - pos);
      lacing += static_cast<char>(lace);
      body += packet.substr(pos, lace);
      pos += lace;
      if (lacing.size() == 255) {
        // The page is written with the state it began in; only then is it noted whether the next
        // one begins inside this packet. A full segment of 255 means that the packet goes on.
        flush(continued);
        continued = lace == 255;
      }
      if (lace < 255) break;
    }
  }
  if (!lacing.empty()) flush(continued);
  // The new comment can change the number of header pages, so the audio pages are renumbered. The
  // checksum covers the sequence number and has to be redone as well.
  for (std::string page : layout.audio_pages) {
    page.replace(18, 4, le32(sequence++));
    page.replace(22, 4, std::string(4, '\0'));
    page.replace(22, 4, le32(ogg_crc(page)));
    out += page;
  }
  return out;
}

std::string mp4_with_stco_count(uint32_t count) {
  std::string file = fixture("guard_base.m4a");
  const size_t stco = file.find("stco");
  if (stco == std::string::npos) throw std::runtime_error("no stco atom in guard_base.m4a");
  // Only the count is changed; the table and the sizes of the atoms around it stay as they were.
  file.replace(stco + 8, 4, be32(count));  // after the name, version and flags
  return file;
}

std::string wavpack_with_wrapping_block() {
  // A block without samples whose size TagLib steps over by size + 8, on 32 bits: by 0.
  std::string header = "wvpk" + le32(0xFFFFFFF8u) + std::string("\x10\x04", 2) + std::string(2, '\0');
  // These bytes bring the header to 32, the length of a WavPack block header, so the real file
  // follows directly after it.
  header += std::string(20, '\0');
  return header + fixture("guard_base.wv");
}

std::string musepack_sv8_wrapping_size() {
  // A stream header packet whose size (1) is smaller than its own key and size bytes, so
  // TagLib's unsigned data size wraps to nearly 2^64.
  return std::string("MPCKSH\x01", 7) + std::string(4096, '\0');
}

const std::vector<HostileFile>& hostile_files() {
  static const std::vector<HostileFile> files = [] {
    // Cuts the MPEG audio off again, leaving a bare tag that can precede AAC or FLAC data or fill
    // a chunk. Builders capture this lambda by value, since they run after the enclosing function
    // has returned.
    const auto nested_tag = [] {
      const std::string file = id3v2_nested_chapters(5000);
      return file.substr(0, file.size() - mpeg_audio().size());
    };
    // Entries hold builders rather than bytes, so making the list is cheap. Several shapes appear
    // at two scales: chapters 5,000 and 32 deep, or FLAC with 1,000,000 and 1,000 extra blocks.
    std::vector<HostileFile> list{
        {"Mp4NestedMoov", "m4a", true, [] { return mp4_nested_moov(20000); }},
        {"Mp4StcoCountWraps", "m4a", false, [] { return mp4_with_stco_count(0xFFFFFFFFu); }},
        {"Mp4MillionAtoms", "m4b", true, [] { return mp4_with_free_atoms(1'000'000); }},
        {"Mp3NestedChapters", "mp3", true, [] { return id3v2_nested_chapters(5000); }},
        {"Mp3NestedChaptersAfterJunk", "mp3", true,
         [] { return std::string(300, '\x11') + id3v2_nested_chapters(5000); }},
        {"AacNestedChapters", "aac", true,
         [nested_tag] { return nested_tag() + fixture("guard_base.aac"); }},
        {"FlacNestedChapters", "flac", true,
         [nested_tag] { return nested_tag() + fixture("guard_base.flac"); }},
        {"WavNestedChaptersChunk", "wav", true, [nested_tag] { return riff_with_id3_chunk(false, nested_tag(), true); }},
        {"AiffNestedChaptersChunk", "aiff", true, [nested_tag] { return riff_with_id3_chunk(true, nested_tag(), true); }},
        {"Id3v24ZlibBomb", "mp3", true, [] { return id3v2_compressed_frame(4, 64ull << 20, 0); }},
        {"Id3v23ZlibBomb", "mp3", true, [] { return id3v2_compressed_frame(3, 64ull << 20, 0); }},
        {"Id3v24ZlibRatio", "mp3", true, [] { return id3v2_compressed_frame(4, 4ull << 20, 0); }},
        {"Id3v24CompressedTooLarge", "mp3", true, [] { return id3v2_compressed_frame(4, 17ull << 20, 2); }},
        {"Id3v24DataLengthOverrun", "mp3", true, [] { return id3v2_data_length_overrun(200); }},
        {"FlacCommentLengthWraps", "flac", true, [] { return flac_with_comment(vorbis_comment_wrapping()); }},
        {"OggVorbisCommentLengthWraps", "ogg", true,
         [] { return ogg_with_comment("guard_base.ogg", "\x03vorbis" + vorbis_comment_wrapping() + '\x01'); }},
        {"OpusCommentLengthWraps", "opus", true,
         [] { return ogg_with_comment("guard_base.opus", "OpusTags" + vorbis_comment_wrapping()); }},
        {"SpeexCommentLengthWraps", "spx", true,
         [] { return ogg_with_comment("guard_base.spx", vorbis_comment_wrapping()); }},
        {"MusepackSv8SizeWraps", "mpc", true, [] { return musepack_sv8_wrapping_size(); }},
        {"WavPackBlockSizeWraps", "wv", true, [] { return wavpack_with_wrapping_block(); }},
        {"FlacMillionBlocks", "flac", true, [] { return flac_with_blocks(1'000'000); }},
        {"WavMillionChunks", "wav", true, [] { return riff_with_chunks(false, 1'000'000); }},
        {"AiffMillionChunks", "aiff", true, [] { return riff_with_chunks(true, 1'000'000); }},
        // Readable shapes the read guard must let through (a save must still refuse the
        // ones without audio).
        {"WavOnlyId3Chunk", "wav", false,
         [] { return riff_with_id3_chunk(false, id3v2_tag(4, text_frame_v3("TIT2", "Only")), false); }},
        {"AiffOnlyId3Chunk", "aiff", false,
         [] { return riff_with_id3_chunk(true, id3v2_tag(4, text_frame_v3("TIT2", "Only")), false); }},
        {"Mp3ChaptersAtDepthLimit", "mp3", false, [] { return id3v2_nested_chapters(32); }},
        {"Mp3CompressedText", "mp3", false, [] { return id3v2_compressed_frame(4, 200 * 1024, 26); }},
        {"FlacThousandBlocks", "flac", false, [] { return flac_with_blocks(1000); }},
    };
    return list;
  }();
  return files;
}

// The reference points into the static list and stays valid until the program ends. An unknown
// name throws, so a misspelt one cannot pass unnoticed.
const HostileFile& hostile_file(std::string_view name) {
  for (const HostileFile& file : hostile_files()) {
    if (file.name == name) return file;
  }
  throw std::runtime_error("no hostile file " + std::string(name));
}

// Builds the bytes anew on each call. The extension matters because it tells a reader which format
// to expect.
std::filesystem::path write_hostile_file(const HostileFile& file, const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / (file.name + "." + file.extension);
  write_file(path, file.build());
  return path;
}

// Lets a test see how deep recursion fares on a small stack. The body must not let an exception
// escape, as it would end the process instead of reaching the caller.
void run_with_stack(size_t stack_size, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  // pthread_create() takes a plain function pointer, to which only a lambda without captures
  // converts; the callback travels through the void pointer instead.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body));
  // The attributes are needed only for creation, and releasing them before the check covers the
  // throwing path too.
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  // body is passed by address, so the thread must finish before this function returns.
  pthread_join(thread, nullptr);
}

}  // namespace vornelle::test
