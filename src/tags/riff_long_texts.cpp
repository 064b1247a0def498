/*
 * Swaps the placeholders in a saved ID3v2.4 tag for the held values by editing the staged stream
 * directly. It finds the tag, pairs each held text with the frame that carries its placeholder,
 * checks that the grown sizes still fit their fields, and only then edits. Every refusal comes
 * before the first insert, so the staged bytes are then unchanged, though some held texts may
 * already have their value_at set. At the end it turns those positions into offsets of the edited
 * stream and hands the matching view to the placeholders.
 */
#include "tags/riff_long_texts.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <taglib/id3v2synchdata.h>

#include "tags/riff_id3_chunk.h"
#include "tags/tag_access.h"

namespace vornelle {
namespace {

constexpr long kHeaderSize = 10;
// Four bytes of seven bits each, so 28 bits at most.
constexpr long kMaxSynchsafe = 0x0FFFFFFF;
constexpr const char* kUnexpectedLayout = "The ID3 chunk TagLib saved is not laid out as expected";

// The bytes a saved frame of `field` holds before its text.
std::string text_prefix(TagField field) {
  // The explicit length 5 keeps the closing NUL, which ends the empty description; the bytes
  // before it are the encoding (3 is UTF-8) and the language.
  return field == TagField::Comment ? std::string("\x03XXX\0", 5) : std::string("\x03", 1);
}

TagLib::ByteVector synchsafe(long value) { return TagLib::ID3v2::SynchData::fromUInt(static_cast<unsigned int>(value)); }

}  // namespace

std::optional<std::string> splice_riff_long_texts(LongTextPlaceholders& texts, TransactionStream& staged, bool aiff) {
  using Held = LongTextPlaceholders::Held;
  const long tag = riff_id3_chunk_offset(staged, aiff);
  if (tag < 0) return kUnexpectedLayout;
  const TagLib::ByteVector header = staged.read_at(tag, kHeaderSize);
  // TagLib saves version 2.4 without unsynchronisation, extended header or footer.
  if (header.size() != kHeaderSize || !header.startsWith("ID3") || header[3] != 4 || header[5] != 0) {
    return kUnexpectedLayout;
  }
  const long tag_size = static_cast<long>(TagLib::ID3v2::SynchData::toUInt(header.mid(6, 4)));
  const long end = tag + kHeaderSize + tag_size;

  struct Frame {
    Held* held;
    long at;     // the frame's header
    long size;   // as TagLib saved it
  };
  std::vector<Frame> frames;
  // Stops as soon as every held text has its frame, so frames behind the last match are not read.
  for (long at = tag + kHeaderSize; at + kHeaderSize <= end && frames.size() < texts.held().size();) {
    const TagLib::ByteVector h = staged.read_at(at, kHeaderSize);
    if (h.size() != kHeaderSize || h[0] == '\0') break;  // padding
    const long size = static_cast<long>(TagLib::ID3v2::SynchData::toUInt(h.mid(4, 4)));
    for (auto& [field, held] : texts.held()) {
      const std::string body = text_prefix(field) + held.placeholder;
      // A value_at of 0 or more marks a text that already has its frame, so two equal placeholders
      // of one field pair with two different frames. All must therefore come in negative. The size
      // is compared before the body is read, which spares reading large frames that cannot match.
      if (held.value_at >= 0 || size != static_cast<long>(body.size()) || !h.startsWith(id3v2_frame_id(field)) ||
          h[8] != '\0' || h[9] != '\0') {
        continue;
      }
      if (staged.read_at(at + kHeaderSize, static_cast<unsigned long>(size)) !=
          TagLib::ByteVector(body.data(), static_cast<unsigned int>(body.size()))) {
        continue;
      }
      // Still an offset before any edit. A comment frame at 100 has its value at 100 + 10 + 5 =
      // 115.
      held.value_at = at + kHeaderSize + static_cast<long>(body.size() - held.placeholder.size());
      frames.push_back({&held, at, size});
      break;
    }
    at += kHeaderSize + size;
  }
  // A held text without a frame would leave its placeholder in the file, so nothing is edited
  // unless all were found.
  if (frames.size() != texts.held().size()) return kUnexpectedLayout;

  long growth = 0;
  for (const Frame& f : frames) {
    const long grown = static_cast<long>(f.held->value.size() - f.held->placeholder.size());
    if (f.size + grown > kMaxSynchsafe) return "The texts are too long for an ID3v2 tag (at most 256 MiB)";
    growth += grown;
  }
  if (tag_size + growth > kMaxSynchsafe) return "The texts are too long for an ID3v2 tag (at most 256 MiB)";
  const TagLib::ByteVector form = staged.read_at(4, 4);
  const TagLib::ByteVector chunk = staged.read_at(tag - 4, 4);
  if (form.size() != 4 || chunk.size() != 4) return kUnexpectedLayout;
  const uint64_t form_size = form.toUInt(aiff) + static_cast<uint64_t>(growth);
  const uint64_t chunk_size = chunk.toUInt(aiff) + static_cast<uint64_t>(growth);
  if (form_size > UINT32_MAX) return "The texts are too long for the file's chunk sizes";

  // From the end backwards, so that each edit leaves the offsets of those still to come.
  std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.at > b.at; });
  for (const Frame& f : frames) {
    const Held& held = *f.held;
    staged.insert_borrowed(held.value_at, static_cast<long>(held.placeholder.size()), held.value.data(),
                           static_cast<long>(held.value.size()));
    const long grown = static_cast<long>(held.value.size() - held.placeholder.size());
    // Four bytes replace four in front of the value just written, so no offset moves.
    staged.insert(synchsafe(f.size + grown), static_cast<unsigned long>(f.at + 4), 4);
  }
  // These three size fields lie ahead of all frames and keep their width, so the offsets read at
  // the start still hold.
  staged.insert(synchsafe(tag_size + growth), static_cast<unsigned long>(tag + 6), 4);
  staged.insert(TagLib::ByteVector::fromUInt(static_cast<uint32_t>(chunk_size), aiff), static_cast<unsigned long>(tag - 4), 4);
  staged.insert(TagLib::ByteVector::fromUInt(static_cast<uint32_t>(form_size), aiff), 4, 4);

  // Where the values lie now, and the view that shows the placeholders there again.
  std::vector<Splice> view{{4, 4, form}, {tag - 4, 4, chunk}, {tag + 6, 4, header.mid(6, 4)}};
  long shift = 0;
  // Runs in ascending file order, the reverse of the sort. If the first value outgrows its
  // placeholder by 1000 bytes, the first frame stays where it was and the second one's offsets
  // rise by 1000.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    Held& held = *it->held;
    const long placeholder_length = static_cast<long>(held.placeholder.size());
    view.push_back({it->at + 4 + shift, 4, synchsafe(it->size)});
    held.value_at += shift;
    view.push_back({held.value_at, static_cast<long>(held.value.size()),
                    TagLib::ByteVector(held.placeholder.data(), static_cast<unsigned int>(placeholder_length))});
    shift += static_cast<long>(held.value.size()) - placeholder_length;
  }
  texts.set_view(std::move(view));
  return std::nullopt;
}

}  // namespace vornelle
