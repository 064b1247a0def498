#include "tags/id3v2_read_back.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/textidentificationframe.h>

#include "tags/id3v2_utf8_frame.h"
#include "tags/tag_access.h"

namespace vornelle {
namespace {

constexpr long kHeaderSize = 10;
constexpr long kCompareChunk = 1 << 20;

uint32_t synchsafe(const TagLib::ByteVector& bytes, unsigned int at) {
  uint32_t value = 0;
  for (unsigned int i = 0; i < 4; ++i) value = (value << 7) | (static_cast<uint8_t>(bytes[at + i]) & 0x7F);
  return value;
}

// Whether the staged bytes at `at` are exactly `expected`.
bool bytes_equal(TransactionStream& staged, long at, std::string_view expected) {
  for (size_t done = 0; done < expected.size();) {
    const size_t take = std::min<size_t>(kCompareChunk, expected.size() - done);
    const TagLib::ByteVector bytes = staged.read_at(at + static_cast<long>(done), take);
    if (bytes.size() != take || std::memcmp(bytes.data(), expected.data() + done, take) != 0) return false;
    done += take;
  }
  return true;
}

struct FrameSpan {
  long body = 0;  // offset of the frame's body in the stream
  long size = 0;  // the body's size
  uint16_t flags = 0;
};

// What one frame tells about a field: not its frame, or its first text matches or not.
enum class Verdict { NotThisField, Matches, Differs };

// A small frame, parsed by TagLib as a read of the saved file would parse it.
Verdict judge_small(TransactionStream& staged, const TagLib::ID3v2::Header& tag_header, const FrameSpan& span,
                    TagField field, std::string_view expected) {
  const TagLib::ByteVector bytes = staged.read_at(span.body - kHeaderSize, static_cast<unsigned long>(span.size + kHeaderSize));
  const std::unique_ptr<TagLib::ID3v2::Frame> frame(
      TagLib::ID3v2::FrameFactory::instance()->createFrame(bytes, &tag_header));
  if (field == TagField::Comment) {
    const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame.get());
    if (comment == nullptr || !comment->description().isEmpty()) return Verdict::NotThisField;
    return comment->text().to8Bit(true) == expected ? Verdict::Matches : Verdict::Differs;
  }
  const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame.get());
  if (text == nullptr) return Verdict::Differs;
  const TagLib::StringList values = text->fieldList();
  const std::string first = values.isEmpty() ? std::string() : values.front().to8Bit(true);
  return first == expected ? Verdict::Matches : Verdict::Differs;
}

// A long frame, compared as the UTF-8 frame a write renders; nothing for a frame of another
// form (flags, another encoding), which only TagLib can judge.
std::optional<Verdict> judge_long(TransactionStream& staged, const FrameSpan& span, TagField field,
                                  std::string_view expected) {
  if (span.flags != 0) return std::nullopt;
  const TagLib::ByteVector head = staged.read_at(span.body, 5);
  if (head.size() < 5) return Verdict::Differs;
  if (head[0] != 3) return std::nullopt;
  if (field == TagField::Comment) {
    // Encoding, language, then the description up to its NUL: an empty one ends at once.
    if (head[4] != '\0') return Verdict::NotThisField;
    if (span.size - 5 != static_cast<long>(expected.size())) return Verdict::Differs;
    return bytes_equal(staged, span.body + 5, expected) ? Verdict::Matches : Verdict::Differs;
  }
  // A NUL would end the first of several texts.
  if (expected.find('\0') != std::string_view::npos) return Verdict::Differs;
  if (span.size - 1 != static_cast<long>(expected.size())) return Verdict::Differs;
  return bytes_equal(staged, span.body + 1, expected) ? Verdict::Matches : Verdict::Differs;
}

// Whether the frame is an attached picture that holds exactly `picture`, parsed by TagLib.
bool holds_picture(TransactionStream& staged, const TagLib::ID3v2::Header& tag_header, const FrameSpan& span,
                   const std::string& picture) {
  if (span.size < static_cast<long>(picture.size())) return false;
  const TagLib::ByteVector bytes = staged.read_at(span.body - kHeaderSize, static_cast<unsigned long>(span.size + kHeaderSize));
  const std::unique_ptr<TagLib::ID3v2::Frame> frame(
      TagLib::ID3v2::FrameFactory::instance()->createFrame(bytes, &tag_header));
  const auto* attached = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame.get());
  if (attached == nullptr) return false;
  const TagLib::ByteVector data = attached->picture();
  return data.size() == picture.size() && std::memcmp(data.data(), picture.data(), picture.size()) == 0;
}

}  // namespace

bool id3v2_texts_read_back(TransactionStream& staged, long offset, const std::map<TagField, std::string_view>& fields,
                           const std::string* picture) {
  const TagLib::ByteVector header_bytes = staged.read_at(offset, kHeaderSize);
  if (header_bytes.size() != kHeaderSize || !header_bytes.startsWith("ID3")) return false;
  const TagLib::ID3v2::Header tag_header(header_bytes);
  if (tag_header.majorVersion() != 4 || tag_header.unsynchronisation() || tag_header.extendedHeader()) return false;
  const long end = offset + kHeaderSize + static_cast<long>(tag_header.tagSize());
  if (end > staged.length()) return false;

  std::map<TagField, bool> pending;
  for (const auto& [field, value] : fields) pending[field] = true;
  size_t open = pending.size() + (picture != nullptr ? 1 : 0);
  bool picture_found = picture == nullptr;
  for (long at = offset + kHeaderSize; open > 0 && at + kHeaderSize <= end;) {
    const TagLib::ByteVector h = staged.read_at(at, kHeaderSize);
    if (h.size() != kHeaderSize || h[0] == '\0') break;  // padding
    FrameSpan span{at + kHeaderSize, static_cast<long>(synchsafe(h, 4)),
                   static_cast<uint16_t>((static_cast<uint8_t>(h[8]) << 8) | static_cast<uint8_t>(h[9]))};
    if (span.body + span.size > end) return false;
    const TagLib::ByteVector id = h.mid(0, 4);
    if (!picture_found && id == "APIC" && holds_picture(staged, tag_header, span, *picture)) {
      picture_found = true;
      --open;
    }
    for (auto& [field, waiting] : pending) {
      if (!waiting || id != id3v2_frame_id(field)) continue;
      const std::string_view expected = fields.at(field);
      std::optional<Verdict> verdict;
      if (span.size >= static_cast<long>(kLongTextBytes)) verdict = judge_long(staged, span, field, expected);
      if (!verdict) verdict = judge_small(staged, tag_header, span, field, expected);
      if (verdict == Verdict::Differs) return false;
      if (verdict == Verdict::Matches) {
        waiting = false;
        --open;
      }
    }
    at = span.body + span.size;
  }
  if (!picture_found) return false;
  // As in TagLib's reading, a field without a frame reads as no text, which is what an empty
  // value may leave.
  for (const auto& [field, waiting] : pending) {
    if (waiting && !fields.at(field).empty()) return false;
  }
  return true;
}

}  // namespace vornelle
