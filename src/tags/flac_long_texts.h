#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <taglib/tiostream.h>

#include "tags/spliced_stream.h"
#include "tags/tag_model.h"
#include "tags/transaction_stream.h"

namespace vornelle {

// Long values of a FLAC file's Vorbis comment, kept out of TagLib. TagLib holds each value as
// a String of four bytes a character and renders the block through copies of it; instead it is
// handed a short placeholder, and once it has saved, the value's bytes are spliced into the
// staged stream where the placeholder lies, borrowed from the caller, with the lengths and the
// padding TagLib's own save would have written for the value itself.
class FlacLongTexts {
 public:
  // Whether `value` goes in through a placeholder: a long text of valid UTF-8 without NUL,
  // which TagLib would store byte for byte.
  static bool takes(std::string_view value);

  // The placeholder TagLib holds for `field`; `value` must outlive the splice and the check.
  const std::string& hold(TagField field, std::string_view value);

  // Forgets the value held for `field`, which TagLib now holds itself.
  void forget(TagField field) { values_.erase(field); }

  bool empty() const { return values_.empty(); }

  // Records the length of the stream TagLib saves through (the FLAC stream without the ID3
  // tags around it), which TagLib's padding rule reads: call just before its save.
  void before_save(long window_length) { length_before_ = window_length; }

  // Puts the values into the staged stream, whose FLAC stream starts at `head` and is
  // `window_length` bytes long now. Returns what went wrong, such as a comment block that would
  // pass the 16 MiB a FLAC block can hold; the staged stream is then unusable.
  std::optional<std::string> splice(TransactionStream& staged, long head, long window_length);

  // A view of `window` (the staged FLAC stream) with the placeholders shown again, for TagLib
  // to check everything but the values; nothing before splice() succeeded.
  std::unique_ptr<SplicedStream> placeholder_view(TagLib::IOStream& window) const;

  // The text TagLib reads from the view where `value` of `field` was set.
  std::string_view expected_in_view(TagField field, std::string_view value) const;

  // Whether the staged bytes hold each value, byte for byte, where it was spliced.
  bool values_in_place(TransactionStream& staged) const;

 private:
  struct Held {
    std::string placeholder;
    std::string_view value;
    long value_at = -1;  // in the staged stream, once spliced
  };

  std::map<TagField, Held> values_;
  long length_before_ = 0;
  std::vector<Splice> view_splices_;  // in the FLAC stream's own offsets
};

}  // namespace vornelle
