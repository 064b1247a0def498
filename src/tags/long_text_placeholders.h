#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <taglib/tiostream.h>

#include "tags/spliced_stream.h"
#include "tags/tag_model.h"
#include "tags/transaction_stream.h"

namespace vornelle {

// Long text values kept out of TagLib. TagLib holds each value as a String of four bytes a
// character and renders the tag through several copies of it; instead it is handed a short
// placeholder, and once it has saved, a container's splice (flac_long_texts.h,
// riff_long_texts.h) puts the value's bytes into the staged stream where the placeholder lies,
// borrowed from the caller, and fixes the lengths around it as TagLib's own save would have
// written them. The check then lets TagLib read a view with the placeholders shown again and
// compares the values byte for byte.
class LongTextPlaceholders {
 public:
  struct Held {
    std::string placeholder;
    std::string_view value;
    long value_at = -1;  // in the staged stream, once spliced
    // Where the value's bytes lie when pages split them (offset, length in the staged
    // stream); empty when they lie whole at `value_at`.
    std::vector<std::pair<long, long>> runs;
  };

  // Whether `value` goes in through a placeholder: a long text of valid UTF-8 without NUL,
  // which TagLib would store byte for byte as one text.
  static bool takes(std::string_view value);

  // The placeholder TagLib holds for `field`: as long as `value` in its last bit, so that a
  // length's parity (a RIFF chunk's pad byte) stays. `value` must outlive the save's check.
  const std::string& hold(TagField field, std::string_view value);

  // Forgets the value held for `field`, which TagLib now holds itself.
  void forget(TagField field) { held_.erase(field); }

  bool empty() const { return held_.empty(); }
  std::map<TagField, Held>& held() { return held_; }

  // Records, after a splice, the view that shows the placeholders again: `splices` in the
  // offsets of the stream TagLib reads.
  void set_view(std::vector<Splice> splices) { view_ = std::move(splices); }

  // That view over `stream`; nothing before a splice succeeded.
  std::unique_ptr<SplicedStream> placeholder_view(TagLib::IOStream& stream) const;

  // The text TagLib reads from the view where `value` of `field` was set.
  std::string_view expected_in_view(TagField field, std::string_view value) const;

  // Whether the staged bytes hold each value, byte for byte, where it was spliced.
  bool values_in_place(TransactionStream& staged) const;

 private:
  std::map<TagField, Held> held_;
  std::vector<Splice> view_;
};

}  // namespace vornelle
