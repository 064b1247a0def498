#include "tags/guard/vorbis_comment_check.h"

namespace vornelle::guard {
namespace {

class ViewBytes : public CommentBytes {
 public:
  explicit ViewBytes(const ByteView& view) : view_(view) {}
  uint64_t size() const override { return view_.size(); }
  std::string read(uint64_t pos, size_t n) const override { return view_.read(pos, n); }

 private:
  ByteView view_;
};

// A little-endian number from the (up to four) bytes at `pos`, as TagLib reads one that runs
// past the end.
uint64_t length_at(const CommentBytes& comment, uint64_t pos) {
  const std::string bytes = comment.read(pos, 4);
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  return value;
}

}  // namespace

std::optional<std::string> check_vorbis_comment(const CommentBytes& comment) {
  constexpr uint64_t kWrap = 1ull << 32;
  const uint64_t size = comment.size();
  uint64_t pos = 4 + length_at(comment, 0);  // vendor string
  if (pos + 4 >= kWrap) return "Vorbis comment vendor length wraps";
  const uint64_t fields = length_at(comment, pos);
  pos += 4;
  // TagLib gives up on a count that cannot fit (computed on 32 bits, as it does).
  if (fields > static_cast<uint32_t>(size - 8) / 4) return std::nullopt;
  for (uint64_t i = 0; i < fields; ++i) {
    pos += 4 + length_at(comment, pos);
    if (pos >= kWrap) return "Vorbis comment field length wraps";
    if (pos > size) break;
  }
  return std::nullopt;
}

std::optional<std::string> check_vorbis_comment(const ByteView& comment) { return check_vorbis_comment(ViewBytes(comment)); }

}  // namespace vornelle::guard
