#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <taglib/mp4tag.h>
#include <taglib/tiostream.h>

#include "tags/tag_model.h"

namespace vornelle {

class FdStream;
class TransactionStream;
struct TargetTag;

struct IlstPlacement;

// Long texts of an MP4 tag (kLongTextBytes or more) and the covers a write leaves alone, saved
// without TagLib rendering them: TagLib would keep each long text as a String of four bytes a
// character and render it through a buffer of as many again, and its save copies every cover
// about sixteen times (a 1 MB cover costs a title change milliseconds). TagLib gets a short
// stand-in for each instead and saves as usual; then the stand-ins in the staged bytes are
// replaced by the values, borrowed from the caller, or by the covers as TagLib read them, and
// every size and chunk offset that TagLib's save of the real items would have changed is
// changed the same way, so the file is byte for byte the one TagLib would write. A file laid
// out in a way this does not model gets the real items through TagLib after all.
class Mp4StandIns {
 public:
  Mp4StandIns();
  ~Mp4StandIns();
  Mp4StandIns(const Mp4StandIns&) = delete;
  Mp4StandIns& operator=(const Mp4StandIns&) = delete;

  // The text to give TagLib for `field` of `tag`: `value` itself, or, for a long well-formed
  // UTF-8 text in an MP4 tag, its stand-in. `value` must stay alive and unchanged until the
  // save has been checked.
  const std::string& stand_in(const TargetTag& tag, TagField field, const std::string& value);

  // Before TagLib reads `staged`, a fresh stream over `original`: replaces each image of the
  // MP4 tag's covr item by a stand-in, and the sizes around it to match, where the file is laid
  // out as the placement models. TagLib then neither reads nor copies the images; after its
  // save they are put back from the original. Returns whether it did.
  bool stand_in_covers(TransactionStream& staged, FdStream& original);

  // Forgets the stand-ins of the covers, for content read afresh.
  void forget_covers();

  // Just before TagLib saves `tag`: works out from the file read where TagLib will write the
  // ilst; where it cannot, puts the long values themselves into the tag. Where the write
  // changed the covers, gives whatever stand-ins are left their images, for TagLib to save.
  // Returns what went wrong; nothing is to be saved then.
  std::optional<std::string> before_save(FdStream& original, const TargetTag& tag);

  // Just after TagLib's save into `staged`: puts the values in place of their stand-ins.
  // Returns what went wrong; the staged content is then not to be committed.
  std::optional<std::string> after_save(TransactionStream& staged, FdStream& original);

  // Whether the staged content was made by after_save.
  bool placed() const { return placement_ != nullptr && (!texts_.empty() || stood_in_); }

  // Whether TagLib saved stand-ins of the covers, which after_save replaces by the images.
  bool covers_stood_in() const { return placement_ != nullptr && !covers_.empty(); }

  // Checks the staged content independently of how it was made: walking its atoms by their
  // sizes, the long items must hold exactly the values and the chunk offsets must point at
  // the audio they pointed at in `original`; so must the covers hold the covers read. Returns
  // a read-only view of the staged content with the values and covers shown as their
  // stand-ins (and the sizes to match), for TagLib to read the rest of the tag from, or null
  // when the check fails. The view reads `staged`.
  std::unique_ptr<TagLib::IOStream> checked_view(TransactionStream& staged, FdStream& original);

  // The text the view shows for `field` set to `value`.
  std::string_view shown_text(TagField field, std::string_view value) const;

 private:
  struct Text {
    const std::string* value = nullptr;
    std::string stand_in;
  };

  // An image of the covr item as the original holds it.
  struct Cover {
    TagLib::ByteVector code;  // its type code, 4 bytes
    long at = 0;              // where its bytes start in the original
    long length = 0;
  };

  bool keep_or_restore_covers(FdStream& original, TagLib::MP4::Tag& tag);

  std::map<TagField, Text> texts_;
  std::vector<Cover> covers_;  // the images whose stand-ins TagLib holds, in the covr item's order
  bool stood_in_ = false;      // the content TagLib read had the images cut
  long cut_ = 0;               // by so many bytes
  std::unique_ptr<IlstPlacement> placement_;
};

}  // namespace vornelle
