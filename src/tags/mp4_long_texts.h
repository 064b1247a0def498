#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <taglib/tiostream.h>

#include "tags/tag_model.h"

namespace vornelle {

class FdStream;
class TransactionStream;
struct TargetTag;

struct IlstPlacement;

// Long texts of an MP4 tag (kLongTextBytes or more), written without TagLib ever holding them:
// TagLib would keep each as a String of four bytes a character and render it through a buffer
// of as many again, and its save makes three more copies. TagLib gets a short stand-in for
// each instead and saves as usual; then the stand-ins in the staged bytes are replaced by the
// values, borrowed from the caller, and every size and chunk offset that TagLib's save of the
// values themselves would have changed is changed the same way, so the file is byte for byte
// the one TagLib would write. A file laid out in a way this does not model gets the values
// through TagLib after all.
class Mp4LongTexts {
 public:
  Mp4LongTexts();
  ~Mp4LongTexts();
  Mp4LongTexts(const Mp4LongTexts&) = delete;
  Mp4LongTexts& operator=(const Mp4LongTexts&) = delete;

  // The text to give TagLib for `field` of `tag`: `value` itself, or, for a long well-formed
  // UTF-8 text in an MP4 tag, its stand-in. `value` must stay alive and unchanged until the
  // save has been checked.
  const std::string& stand_in(const TargetTag& tag, TagField field, const std::string& value);

  // Just before TagLib saves `tag`: works out from the file read where TagLib will write the
  // ilst. Where it cannot, puts the values themselves into the tag.
  void before_save(FdStream& original, const TargetTag& tag);

  // Just after TagLib's save into `staged`: puts the values in place of their stand-ins.
  // Returns what went wrong; the staged content is then not to be committed.
  std::optional<std::string> after_save(TransactionStream& staged, FdStream& original);

  // Whether the staged content holds values placed by after_save.
  bool placed() const { return placement_ != nullptr && !texts_.empty(); }

  // Checks the staged content independently of how it was made: walking its atoms by their
  // sizes, the long items must hold exactly the values and the chunk offsets must point at
  // the audio they pointed at in `original`. Returns a read-only view of the staged content
  // with the values shown as their stand-ins (and the sizes to match), for TagLib to read the
  // rest of the tag from, or null when the check fails. The view reads `staged`.
  std::unique_ptr<TagLib::IOStream> checked_view(TransactionStream& staged, FdStream& original);

  // The text the view shows for `field` set to `value`.
  std::string_view shown_text(TagField field, std::string_view value) const;

 private:
  struct Text {
    const std::string* value = nullptr;
    std::string stand_in;
  };

  std::map<TagField, Text> texts_;
  std::unique_ptr<IlstPlacement> placement_;
};

}  // namespace vornelle
