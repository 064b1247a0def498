#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornelle {

class FdStream;
class TransactionStream;

// The APIC images of the ID3v2 tag at the start of an MPEG or ADTS file, kept out of TagLib
// during a write: TagLib would read each into memory, render it through several copies and
// write it back unchanged (a 300 KB cover costs a title change most of its time). Before TagLib
// reads the tag, each image is replaced by a short stand-in, with the frame and tag sizes to
// match; after its save, the stand-ins found in the saved tag get their images back, straight
// from the original and never copied, with the sizes TagLib's save of the images themselves
// would have written. A picture the write removes takes its stand-in with it.
class Id3v2PictureStandIns {
 public:
  // Before TagLib reads `staged`, a fresh stream over `original`: stands in for the images of
  // a tag the APIC walk can follow (2.4 frames only where the frame stays small enough that
  // TagLib reads its size as written). Returns whether it stood in for any.
  bool stand_in(TransactionStream& staged, FdStream& original);

  // After TagLib's save into `staged`: puts the images back. Returns what went wrong; the
  // staged content is then not to be committed.
  std::optional<std::string> put_back(TransactionStream& staged);

  // Whether each image put back lies, walked from the staged tag's sizes, byte for byte as
  // the original holds it.
  bool images_in_place(TransactionStream& staged, FdStream& original) const;

 private:
  struct Image {
    long at = 0;  // in the original
    long length = 0;
  };

  std::vector<Image> images_;                   // by stand-in number
  std::vector<std::pair<size_t, long>> placed_;  // stand-in number, where its image now starts
};

}  // namespace vornelle
