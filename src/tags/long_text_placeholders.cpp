/*
 * Swaps long texts for short placeholders while TagLib saves, then compares the real bytes with
 * the staged stream. The order matters: hold records a value without a position, the splice fills
 * in value_at or runs through held() and hands its splices to set_view, and only then can
 * placeholder_view and values_in_place succeed for it.
 */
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
  // The length test comes first, so short values are never scanned.
  return value.size() >= kLongTextBytes && value.find('\0') == std::string_view::npos && is_valid_utf8(value);
}

const std::string& LongTextPlaceholders::hold(TagField field, std::string_view value) {
  Held& held = held_[field];
  // Unlike any text a caller sets, so that no other field is taken for it.
  held.placeholder = std::string("vornelle long ") + field_word(field) + " placeholder";
  // The title placeholder has 31 characters; for a value of 1048576 bytes, an even length, the dot
  // makes it 32.
  if (held.placeholder.size() % 2 != value.size() % 2) held.placeholder += '.';
  held.value = value;
  // Holding a field again drops the position of an earlier splice, so values_in_place fails until
  // a new one is recorded.
  held.value_at = -1;
  held.runs.clear();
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
    std::vector<std::pair<long, long>> runs = held.runs;
    if (runs.empty()) runs.emplace_back(held.value_at, static_cast<long>(held.value.size()));
    size_t done = 0;
    for (const auto& [at, length] : runs) {
      for (long run_done = 0; run_done < length;) {
        const size_t take = std::min<size_t>(kCompareChunk, static_cast<size_t>(length - run_done));
        // Runs that add up to more than the value stop here, before memcmp could read past its
        // end; runs that add up to less fail at the size check after the loop.
        if (done + take > held.value.size()) return false;
        const TagLib::ByteVector bytes = staged.read_at(at + run_done, take);
        if (bytes.size() != take || std::memcmp(bytes.data(), held.value.data() + done, take) != 0) return false;
        done += take;
        run_done += static_cast<long>(take);
      }
    }
    if (done != held.value.size()) return false;
  }
  return true;
}

}  // namespace vornelle
