#include "tags/tag_reader.h"

#include <cstring>
#include <memory>
#include <new>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

#include "common/file_extension.h"
#include "tags/budget_stream.h"
#include "tags/commit_journal.h"
#include "tags/container_kind.h"
#include "tags/fd_stream.h"
#include "tags/flac_raw_read.h"
#include "tags/id3v2_raw_texts.h"
#include "tags/input_guard.h"
#include "tags/ogg_comment_count.h"
#include "tags/open_tag_file.h"
#include "tags/picture_stubs.h"
#include "tags/precise_duration.h"
#include "tags/riff_id3_chunk.h"
#include "tags/tag_fields.h"
#include "tags/tag_pictures.h"
#include "tags/vorbis_comment_block.h"

namespace vornelle {
namespace {

// Whether TagLib may have lost texts that the tag's bytes hold: it gives up on every frame
// after a damaged one (so a tag can come back empty or cut short), reads UTF-16 without a
// byte-order mark as an empty text, and loses the frames behind a version 2.3 extended header.
// Where TagLib's frames end, either the padding starts or TagLib met damage; one byte tells.
// `stream` is the one TagLib read the tag from, in whose offsets its frame sizes count.
bool taglib_may_have_missed_texts(const TagLib::ID3v2::Tag& tag, const TagTexts& texts, TagLib::IOStream& stream,
                                  long offset) {
  for (const std::optional<std::string>* text : {&texts.title, &texts.artist, &texts.album, &texts.genre, &texts.comment}) {
    if (*text && (*text)->empty()) return true;
  }
  const TagLib::ID3v2::Header& header = *tag.header();
  if (tag.frameList().isEmpty() || header.unsynchronisation() || header.extendedHeader()) return true;
  const long frame_header = header.majorVersion() == 2 ? 6 : 10;
  long end = offset + 10;
  for (const TagLib::ID3v2::Frame* frame : tag.frameList()) end += frame_header + static_cast<long>(frame->size());
  const long tag_end = offset + 10 + static_cast<long>(header.tagSize());
  if (end + frame_header > tag_end) return false;  // the frames fill the tag
  stream.seek(end, TagLib::IOStream::Beginning);
  const TagLib::ByteVector next = stream.readBlock(1);
  return !next.isEmpty() && next[0] != '\0';
}

// Fills each text TagLib gave as absent or empty from the raw frames, when they hold one.
void fill_from_raw(TagTexts& texts, const TagTexts& raw) {
  for (auto slot : {&TagTexts::title, &TagTexts::artist, &TagTexts::album, &TagTexts::genre, &TagTexts::comment}) {
    const std::optional<std::string>& found = raw.*slot;
    if (found && !found->empty() && (!(texts.*slot) || (texts.*slot)->empty())) texts.*slot = found;
  }
}

// `raw_offset` is where the tag starts in the stream when the reader can tell, else -1; the
// file's bytes come from `stream`, and `seen` is the stream TagLib read (the file or a view of
// it with the same start).
void read_id3v2(TagLib::ID3v2::Tag* tag, bool has_tag, bool with_pictures, FdStream& stream, TagLib::IOStream& seen,
                long raw_offset, TagReadResult& result) {
  // ID3v2Tag() creates an empty tag on demand, so presence is asked separately.
  if (tag == nullptr || !has_tag) return;
  result.has_primary_tag = true;
  result.texts = id3v2_texts(*tag);
  if (raw_offset >= 0 && taglib_may_have_missed_texts(*tag, result.texts, seen, raw_offset)) {
    if (std::optional<TagTexts> raw = read_raw_id3v2_texts(stream, raw_offset)) fill_from_raw(result.texts, *raw);
  }
  // Every reader shows a genre stored as an ID3v1 reference by its name.
  if (result.texts.genre) result.texts.genre = resolve_genre_reference(*result.texts.genre);
  if (with_pictures) result.first_picture = first_id3v2_picture(*tag);
}

void read_ape(TagLib::APE::Tag* tag, bool has_tag, bool with_pictures, TagReadResult& result) {
  if (tag == nullptr || !has_tag) return;
  result.has_primary_tag = true;
  result.texts = ape_texts(*tag);
  if (with_pictures) result.first_picture = first_ape_picture(*tag);
}

// TagLib drops empty values from its Xiph field map, yet an empty title is a title; so the
// texts come from the raw comment block when it parses, else from TagLib's map.
TagTexts xiph_texts_from(const std::optional<TagLib::ByteVector>& block, const TagLib::Ogg::XiphComment& tag) {
  if (block) {
    if (std::optional<TagTexts> texts = parse_vorbis_comment_texts(*block)) return *std::move(texts);
  }
  return xiph_texts(tag);
}

// Returns packet 1 of an Ogg stream without its `prefix` (the comment header's magic).
std::optional<TagLib::ByteVector> ogg_comment_block(TagLib::Ogg::File& file, std::string_view prefix) {
  const TagLib::ByteVector packet = file.packet(1);
  const auto size = static_cast<unsigned int>(prefix.size());
  if (packet.size() < size || packet.mid(0, size) != TagLib::ByteVector(prefix.data(), size)) return std::nullopt;
  return packet.mid(size);
}

// TagLib's map holds every field of the comment header unless it dropped some (empty or
// ill-formed values, malformed fields, undecodable pictures). When it kept as many as the
// header declares, nothing was dropped and the map is exact, so the header's hundreds of
// kilobytes (a picture) need not be read a second time.
void read_ogg(TagLib::Ogg::File& file, TagLib::Ogg::XiphComment* tag, FdStream& stream, std::string_view prefix,
              bool with_pictures, TagReadResult& result) {
  if (tag == nullptr) return;
  result.has_primary_tag = true;
  if (ogg_declared_comment_count(stream, prefix) == tag->fieldCount()) {
    result.texts = xiph_texts(*tag);
  } else {
    result.texts = xiph_texts_from(ogg_comment_block(file, prefix), *tag);
  }
  if (with_pictures) result.first_picture = first_xiph_picture(*tag);
}

// `seen` is the stream TagLib read the file from: `stream` itself, its budget or a view.
void read_primary_tag(ContainerKind kind, TagLib::File& file, FdStream& stream, TagLib::IOStream& seen,
                      bool with_pictures, TagReadResult& result) {
  switch (kind) {
    case ContainerKind::Aac:
    case ContainerKind::Mpeg: {
      auto& mpeg = static_cast<TagLib::MPEG::File&>(file);
      // The raw frames are read for a tag at the start of the file, where nearly all are.
      const long raw_offset = leading_id3v2_size(stream) > 0 ? 0 : -1;
      return read_id3v2(mpeg.ID3v2Tag(), mpeg.hasID3v2Tag(), with_pictures, stream, seen, raw_offset, result);
    }
    case ContainerKind::Wav: {
      auto& wav = static_cast<TagLib::RIFF::WAV::File&>(file);
      return read_id3v2(wav.ID3v2Tag(), wav.hasID3v2Tag(), with_pictures, stream, seen,
                        riff_id3_chunk_offset(stream, false), result);
    }
    case ContainerKind::Aiff: {
      auto& aiff = static_cast<TagLib::RIFF::AIFF::File&>(file);
      return read_id3v2(aiff.tag(), aiff.hasID3v2Tag(), with_pictures, stream, seen,
                        riff_id3_chunk_offset(stream, true), result);
    }
    case ContainerKind::Ape: {
      auto& ape = static_cast<TagLib::APE::File&>(file);
      return read_ape(ape.APETag(), ape.hasAPETag(), with_pictures, result);
    }
    case ContainerKind::Musepack: {
      auto& mpc = static_cast<TagLib::MPC::File&>(file);
      return read_ape(mpc.APETag(), mpc.hasAPETag(), with_pictures, result);
    }
    case ContainerKind::WavPack: {
      auto& wavpack = static_cast<TagLib::WavPack::File&>(file);
      return read_ape(wavpack.APETag(), wavpack.hasAPETag(), with_pictures, result);
    }
    case ContainerKind::Flac: {
      auto& flac = static_cast<TagLib::FLAC::File&>(file);
      // Pictures are separate blocks in FLAC, so a file may have them without a comment.
      if (with_pictures) result.first_picture = first_flac_picture(flac);
      if (!flac.hasXiphComment() || flac.xiphComment() == nullptr) return;
      result.has_primary_tag = true;
      if (std::optional<TagTexts> texts = read_flac_comment_texts(stream)) {
        result.texts = *std::move(texts);
      } else {
        result.texts = xiph_texts(*flac.xiphComment());
      }
      return;
    }
    case ContainerKind::OggVorbis: {
      auto& vorbis = static_cast<TagLib::Ogg::Vorbis::File&>(file);
      return read_ogg(vorbis, vorbis.tag(), stream, "\x03vorbis", with_pictures, result);
    }
    case ContainerKind::OggOpus: {
      auto& opus = static_cast<TagLib::Ogg::Opus::File&>(file);
      return read_ogg(opus, opus.tag(), stream, "OpusTags", with_pictures, result);
    }
    case ContainerKind::OggSpeex: {
      auto& speex = static_cast<TagLib::Ogg::Speex::File&>(file);
      return read_ogg(speex, speex.tag(), stream, "", with_pictures, result);
    }
    case ContainerKind::Mp4: {
      auto& mp4 = static_cast<TagLib::MP4::File&>(file);
      if (!mp4.hasMP4Tag() || mp4.tag() == nullptr) return;
      result.has_primary_tag = true;
      result.texts = mp4_texts(*mp4.tag());
      if (with_pictures) result.first_picture = first_mp4_picture(*mp4.tag());
      return;
    }
  }
}

// The densest audio coding any supported container allows stays far below 65536 samples per
// byte of file (FLAC's constant blocks reach about 6500), and no sample rate is below 8000 Hz.
constexpr double kMaxSecondsPerByte = 65536.0 / 8000.0;

// A header that declares more audio than the file's bytes could hold is damaged (a garbage
// granule position, a wrong sample count): such a duration is unknown, not a figure to report.
double plausible_duration(double seconds, long file_size) {
  if (!(seconds >= 0) || seconds > static_cast<double>(file_size) * kMaxSecondsPerByte) return 0;
  return seconds;
}

// The Ogg class for the codec whose identification header opens the stream's first page, when
// it is Opus or Speex.
std::optional<ContainerKind> ogg_codec_kind(FdStream& stream) {
  const TagLib::ByteVector page = stream.read_at(0, 27 + 255 + 8);
  if (page.size() < 28 || !page.startsWith("OggS")) return std::nullopt;
  const unsigned int packet = 27 + static_cast<uint8_t>(page[26]);
  if (page.containsAt("OpusHead", packet)) return ContainerKind::OggOpus;
  if (page.containsAt("Speex   ", packet)) return ContainerKind::OggSpeex;
  return std::nullopt;
}

// Records why the read ended where it did.
class Outcome {
 public:
  explicit Outcome(ReadExplanation* target) : target_(target) {}
  std::nullopt_t fail(const char* outcome, std::string detail = {}) {
    set(outcome, std::move(detail));
    return std::nullopt;
  }
  void set(const char* outcome, std::string detail = {}) {
    if (target_ == nullptr) return;
    target_->outcome = outcome;
    target_->detail = std::move(detail);
  }

 private:
  ReadExplanation* target_;
};

std::string errno_text(int error) { return std::strerror(error); }

// The view that keeps TagLib from reading picture bytes, made with the budget ending the
// stream rather than throwing (TagLib's parsers leak what they allocated on a throw).
std::unique_ptr<TagLib::IOStream> made_picture_stub_view(ContainerKind kind, BudgetStream& budget, Pictures pictures) {
  // A picture looked for must be one TagLib would find: the view then checks the Ogg
  // pictures' base64 texts whole, which TagLib drops when they go bad past their start.
  return picture_stub_view_within(kind, budget, pictures == Pictures::Presence ? StubUse::Presence : StubUse::TagsOnly);
}

// Whether TagLib reads a view with the pictures cut short.
bool cuts_pictures(Pictures pictures) { return pictures != Pictures::Bytes; }

std::optional<TagReadResult> read_tags_unguarded(const std::string& path, Pictures pictures, Outcome& outcome) {
  const bool with_pictures = pictures != Pictures::Skip;
  std::optional<ContainerKind> kind = container_kind_for_extension(lower_file_extension(path));
  if (!kind) return outcome.fail("unknown extension", lower_file_extension(path));
  roll_back_interrupted_commit(path);
  // The stream opens read-only and refuses anything but a regular file.
  FdStream stream(path);
  if (!stream.isOpen()) return outcome.fail("unreadable", errno_text(stream.error()));
  if (stream.error() == EISDIR || stream.error() == EINVAL) return outcome.fail("not a regular file");
  if (stream.error() != 0) return outcome.fail("unreadable", errno_text(stream.error()));
  // The view below never reads the picture images, so the cache need not fetch them either.
  if (cuts_pictures(pictures)) stream.leave_pictures_unread(*kind);
  // One budget covers the pre-checks and TagLib's read, so a file that makes either run away
  // (a multi-gigabyte sparse file searched for a marker) ends at the same deadline.
  BudgetStream budget(stream);
  // For MPEG one search tells both whether the content matches and whether audio follows.
  const MpegSniff mpeg = *kind == ContainerKind::Mpeg ? sniff_mpeg(budget, false) : MpegSniff{};
  if (*kind == ContainerKind::Mpeg ? !mpeg.matches : !content_matches(*kind, budget)) {
    if (!budget.tripped().empty()) return outcome.fail("budget exceeded", budget.tripped());
    return outcome.fail("refused by content check", "the bytes are not what ." + lower_file_extension(path) + " names");
  }
  // A structure crafted to exhaust TagLib counts as content TagLib cannot parse.
  if (std::optional<std::string> refusal = refuse_hostile_input(*kind, budget)) {
    if (!budget.tripped().empty()) return outcome.fail("budget exceeded", budget.tripped());
    return outcome.fail("refused by guard", *std::move(refusal));
  }
  if (stream.error() != 0) return outcome.fail("unreadable", errno_text(stream.error()));

  // The duration of MP4, ADTS and Ogg files is measured here, not by TagLib (which rounds MP4
  // to milliseconds, mis-parses ADTS and rereads Ogg comment headers for a bitrate), so
  // TagLib need not read their audio properties.
  bool taglib_properties = !measures_own_duration(*kind);
  // A tag with no frames after it has no running time to measure, and TagLib would look for a
  // first frame through the rest of the file.
  if (*kind == ContainerKind::Mpeg && !mpeg.frames_follow) taglib_properties = false;
  // Where the picture bytes will not be used, TagLib reads a view of the file in which they
  // are cut short (on an M4B, a 15 MB cover would otherwise be read, zero-filled and copied).
  std::unique_ptr<TagLib::IOStream> view;
  if (cuts_pictures(pictures)) {
    view = made_picture_stub_view(*kind, budget, pictures);
    if (!budget.tripped().empty()) return outcome.fail("budget exceeded", budget.tripped());
    if (stream.error() != 0) return outcome.fail("unreadable", errno_text(stream.error()));
  }
  TagLib::IOStream* taglib_stream = view ? view.get() : &budget;
  std::unique_ptr<TagLib::File> file = open_tag_file(*kind, taglib_stream, &budget, taglib_properties);
  if (!budget.tripped().empty()) return outcome.fail("budget exceeded", budget.tripped());
  if (stream.error() != 0) return outcome.fail("unreadable", errno_text(stream.error()));
  if ((file == nullptr || !file->isValid()) && *kind == ContainerKind::OggVorbis) {
    // Opus and Speex streams are often named .ogg; TagLib's Vorbis class refuses them, its
    // class for their codec reads them (and their comment header is guarded as that codec's).
    if (const std::optional<ContainerKind> codec = ogg_codec_kind(stream)) {
      if (std::optional<std::string> refusal = refuse_hostile_input(*codec, budget)) {
        if (!budget.tripped().empty()) return outcome.fail("budget exceeded", budget.tripped());
        return outcome.fail("refused by guard", *std::move(refusal));
      }
      file.reset();
      kind = codec;
      if (cuts_pictures(pictures)) {
        view = made_picture_stub_view(*kind, budget, pictures);
        if (!budget.tripped().empty()) return outcome.fail("budget exceeded", budget.tripped());
      }
      taglib_stream = view ? view.get() : &budget;
      file = open_tag_file(*kind, taglib_stream, &budget, !measures_own_duration(*kind));
      if (!budget.tripped().empty()) return outcome.fail("budget exceeded", budget.tripped());
      if (stream.error() != 0) return outcome.fail("unreadable", errno_text(stream.error()));
    }
  }
  if (file == nullptr || !file->isValid()) {
    // TagLib refuses a whole FLAC stream over one block whose length is shorter than its
    // content; its blocks still read.
    if (*kind == ContainerKind::Flac) {
      if (std::optional<FlacRawRead> raw = read_flac_raw(stream, with_pictures)) {
        if (stream.error() != 0) return outcome.fail("unreadable", errno_text(stream.error()));
        TagReadResult result;
        result.duration_seconds = plausible_duration(raw->duration_seconds, stream.length());
        result.has_primary_tag = raw->has_comment;
        result.texts = std::move(raw->texts);
        result.first_picture = std::move(raw->first_picture);
        outcome.set(result.has_primary_tag ? "read" : "no primary tag", "from the raw FLAC blocks TagLib refused");
        return result;
      }
    }
    return outcome.fail("parse failed", "TagLib found the file invalid");
  }

  TagReadResult result;
  result.duration_seconds = plausible_duration(precise_duration_seconds(*kind, *file, stream), stream.length());
  read_primary_tag(*kind, *file, stream, *taglib_stream, with_pictures, result);
  // A read error leaves the picture unknown.
  if (stream.error() != 0) return outcome.fail("unreadable", errno_text(stream.error()));
  if (!budget.tripped().empty()) return outcome.fail("budget exceeded", budget.tripped());
  outcome.set(result.has_primary_tag ? "read" : "no primary tag");
  return result;
}

}  // namespace

std::optional<TagReadResult> read_tags(const std::string& path, Pictures pictures, ReadExplanation* explanation) {
  Outcome outcome(explanation);
  try {
    return read_tags_unguarded(path, pictures, outcome);
  } catch (const GuardTripped& e) {
    // The budget throws through TagLib when the read runs away.
    return outcome.fail("budget exceeded", e.what());
  } catch (const std::bad_alloc&) {
    return outcome.fail("parse failed", "out of memory");
  } catch (...) {
    // TagLib throws when memory runs out; the read then simply fails.
    return outcome.fail("parse failed", "TagLib threw");
  }
}

}  // namespace vornelle
