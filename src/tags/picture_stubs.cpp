#include "tags/picture_stubs.h"

#include "tags/ape_picture_stubs.h"
#include "tags/flac_picture_stubs.h"
#include "tags/id3v2_picture_stubs.h"
#include "tags/mp4_cover_cut_stream.h"
#include "tags/ogg_picture_stubs.h"
#include "tags/riff_picture_stubs.h"

namespace vornelle {
namespace {

// The splices, unless they change the tags TagLib looks for at the file's end.
std::vector<Splice> with_tags_at_end_kept(TagLib::IOStream& stream, std::vector<Splice> splices) {
  if (splices.empty()) return splices;
  SplicedStream view(stream, splices);
  if (!same_tags_at_end(stream, view)) return {};
  return splices;
}

}  // namespace

std::vector<Splice> picture_stub_splices(ContainerKind kind, TagLib::IOStream& stream, StubUse use) {
  switch (kind) {
    case ContainerKind::Flac:
      return flac_picture_stub_splices(stream);
    case ContainerKind::Mpeg:
    case ContainerKind::Aac: {
      // TagLib reads an APE tag at the end of these files too.
      std::vector<Splice> splices = id3v2_picture_stub_splices(stream);
      std::vector<Splice> ape = ape_picture_stub_splices(stream);
      // Structures that claim the same bytes are left whole.
      if (splices.empty() || ape.empty() || ape.front().offset >= splices.back().offset + splices.back().length) {
        splices.insert(splices.end(), ape.begin(), ape.end());
      }
      return with_tags_at_end_kept(stream, std::move(splices));
    }
    case ContainerKind::Ape:
    case ContainerKind::Musepack:
    case ContainerKind::WavPack:
      return with_tags_at_end_kept(stream, ape_picture_stub_splices(stream));
    case ContainerKind::Wav:
      return riff_picture_stub_splices(stream, false);
    case ContainerKind::Aiff:
      return riff_picture_stub_splices(stream, true);
    case ContainerKind::OggVorbis:
      // TagLib's Vorbis class reads the comment header of an Opus or Speex stream (often named
      // .ogg) before it refuses it by its first bytes, which the cut leaves as they are.
      return ogg_picture_stub_splices(stream, {"\x03vorbis", "OpusTags", ""}, use);
    case ContainerKind::OggOpus:
      return ogg_picture_stub_splices(stream, {"OpusTags"}, use);
    case ContainerKind::OggSpeex:
      return ogg_picture_stub_splices(stream, {""}, use);
    default:
      return {};
  }
}

std::unique_ptr<TagLib::IOStream> picture_stub_view(ContainerKind kind, TagLib::IOStream& stream, StubUse use) {
  // An MP4 cover is read in one block that nothing else depends on, so the view cuts that
  // read when it comes, without walking the atoms beforehand.
  if (kind == ContainerKind::Mp4) return std::make_unique<Mp4CoverCutStream>(stream);
  std::vector<Splice> splices = picture_stub_splices(kind, stream, use);
  if (splices.empty()) return nullptr;
  return std::make_unique<SplicedStream>(stream, splices);
}

std::unique_ptr<TagLib::IOStream> picture_stub_view_within(ContainerKind kind, BudgetStream& budget, StubUse use) {
  const TripAction previous = budget.set_trip_action(TripAction::EndOfFile);
  std::unique_ptr<TagLib::IOStream> view;
  try {
    view = picture_stub_view(kind, budget, use);
  } catch (...) {
    budget.set_trip_action(previous);
    throw;
  }
  budget.set_trip_action(previous);
  return view;
}

}  // namespace vornelle
