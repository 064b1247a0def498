#include "tags/long_text_placeholders.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"
#include "tags/id3v2_utf8_frame.h"

namespace vornelle {
namespace {

constexpr size_t kCompareChunk = 1 << 20;

const char* field_word(TagField field) {
  switch (field) {
    case TagField::Title: return "title";
    case TagField::Artist: return "artist";
    case TagField::Album: return "album";
    case TagField::Genre: return "genre";
    case TagField::Comment: return "comment";
  }
  return "title";
}

}  // namespace

bool LongTextPlaceholders::takes(std::string_view value) {
  return value.size() >= kLongTextBytes && value.find('\0') == std::string_view::npos && is_valid_utf8(value);
}

const std::string& LongTextPlaceholders::hold(TagField field, std::string_view value) {
  Held& held = held_[field];
  // Unlike any text a caller sets, so that no other field is taken for it.
  held.placeholder = std::string("vornelle long ") + field_word(field) + " placeholder";
  if (held.placeholder.size() % 2 != value.size() % 2) held.placeholder += '.';
  held.value = value;
  held.value_at = -1;
  return held.placeholder;
}

std::unique_ptr<SplicedStream> LongTextPlaceholders::placeholder_view(TagLib::IOStream& stream) const {
  if (view_.empty()) return nullptr;
  return std::make_unique<SplicedStream>(stream, view_);
}

std::string_view LongTextPlaceholders::expected_in_view(TagField field, std::string_view value) const {
  const auto held = held_.find(field);
  return held == held_.end() ? value : std::string_view(held->second.placeholder);
}

bool LongTextPlaceholders::values_in_place(TransactionStream& staged) const {
  for (const auto& [field, held] : held_) {
    if (held.value_at < 0) return false;
    for (size_t done = 0; done < held.value.size();) {
      const size_t take = std::min(kCompareChunk, held.value.size() - done);
      const TagLib::ByteVector bytes = staged.read_at(held.value_at + static_cast<long>(done), take);
      if (bytes.size() != take || std::memcmp(bytes.data(), held.value.data() + done, take) != 0) return false;
      done += take;
    }
  }
  return true;
}

}  // namespace vornelle
