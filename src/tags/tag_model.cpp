#include "tags/tag_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <new>

#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/wavfile.h>

#include "common/file_extension.h"
#include "tags/ape_long_texts.h"
#include "tags/budget_stream.h"
#include "tags/commit_journal.h"
#include "tags/fd_stream.h"
#include "tags/file_lock.h"
#include "tags/flac_long_texts.h"
#include "tags/long_text_placeholders.h"
#include "tags/id3v2_raw_texts.h"
#include "tags/id3v2_picture_stand_ins.h"
#include "tags/id3v2_read_back.h"
#include "tags/id3v2_utf8_frame.h"
#include "tags/input_guard.h"
#include "tags/mp4_cover_codes.h"
#include "tags/mp4_stand_ins.h"
#include "tags/ogg_long_texts.h"
#include "tags/open_tag_file.h"
#include "tags/picture_stubs.h"
#include "tags/riff_id3_chunk.h"
#include "tags/riff_long_texts.h"
#include "tags/save_prechecks.h"
#include "tags/tag_fields.h"
#include "tags/tag_access.h"
#include "tags/transaction_stream.h"
#include "tags/vorbis_comment_block.h"
#include "tags/window_stream.h"

namespace vornelle {
namespace {

constexpr const char* kNoFormat = "No format could be determined from the provided file";
constexpr const char* kChangedOnDisk = "The file changed on disk after it was read";

std::string system_error(int error) { return std::strerror(error); }

const char* container_name(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::Aac: return "AAC (ADTS) audio";
    case ContainerKind::Aiff: return "AIFF audio";
    case ContainerKind::Ape: return "Monkey's Audio";
    case ContainerKind::Flac: return "FLAC audio";
    case ContainerKind::Mpeg: return "MPEG audio";
    case ContainerKind::Mp4: return "MP4 audio";
    case ContainerKind::Musepack: return "Musepack audio";
    case ContainerKind::OggVorbis: return "Ogg Vorbis audio";
    case ContainerKind::OggOpus: return "Ogg Opus audio";
    case ContainerKind::OggSpeex: return "Ogg Speex audio";
    case ContainerKind::Wav: return "WAV audio";
    case ContainerKind::WavPack: return "WavPack audio";
  }
  return "audio";
}

std::string content_error(ContainerKind kind) {
  return std::string("The file's content is not ") + container_name(kind) + " as its extension says";
}

// The FLAC and APE-family classes re-render ID3 tags around their own; hide those tags.
bool is_ogg(ContainerKind kind) {
  return kind == ContainerKind::OggVorbis || kind == ContainerKind::OggOpus || kind == ContainerKind::OggSpeex;
}

bool saves_through_window(ContainerKind kind) {
  return kind == ContainerKind::Flac || kind == ContainerKind::Ape || kind == ContainerKind::Musepack ||
         kind == ContainerKind::WavPack;
}

// Whether the file behind `now` is still the one that was read, with the same content as far
// as its size and modification time tell. Links and mode may change: they leave the bytes alone.
bool unchanged_since_read(const struct stat& read, const struct stat& now) {
  return read.st_dev == now.st_dev && read.st_ino == now.st_ino && read.st_size == now.st_size &&
         read.st_mtim.tv_sec == now.st_mtim.tv_sec && read.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct TagModel::State {
  std::string path;
  std::optional<ContainerKind> container;
  std::unique_ptr<FileLock> lock;  // held from the read to the end of the save
  std::unique_ptr<FdStream> original;
  std::unique_ptr<TransactionStream> staged;
  std::unique_ptr<WindowStream> window;
  std::unique_ptr<BudgetStream> budget;  // what TagLib reads and writes through
  std::unique_ptr<TagLib::File> file;  // declared last: destroyed before the streams it reads
  long head = 0;
  long tail = 0;
  bool tagless = false;
  TargetTag target;
  bool has_target = false;
  std::map<TagField, std::string_view> fields_set;  // views of the values set
  std::map<TagField, std::string> fields_kept;  // the values set_field copied
  LongTextPlaceholders long_texts;  // long values TagLib holds only placeholders of
  std::optional<std::string> picture_added;
  std::optional<std::string> save_blocker;
  Mp4StandIns mp4_stand_ins;  // long MP4 texts and kept covers, which TagLib sees as stand-ins
  Id3v2PictureStandIns id3v2_pictures;  // the leading ID3v2 tag's images, which TagLib sees as stand-ins

  // The bytes of texts and pictures this write adds: the save and its check may write and
  // read that much more than a save of the file as it was.
  uint64_t added_bytes() const;

  // Whether the staged tag is checked from its bytes instead of by a second TagLib parse: an
  // ID3v2 tag at the start of an MPEG or ADTS file that gets a long text. For
  // that container TagLib's parse adds no check of the audio that content_matches lacks, and
  // it would hold each long text as a String of four bytes per character.
  bool reads_back_raw();

  // Whether TagLib holds a placeholder for a long value of the target tag, whose bytes the
  // container's splice puts into the staged stream after TagLib's save.
  bool splices_long_text(std::string_view value) const;

  // Reads back the staged result with a fresh parser of the same class; returns what is wrong.
  std::optional<std::string> verify_staged();
};

namespace {

std::optional<std::string> run_prechecks(ContainerKind kind, TagLib::IOStream& stream, bool with_tags) {
  try {
    if (!content_matches(kind, stream)) return content_error(kind);
    // TagLib parses MP4 atoms and ID3v2 chapter frames recursively: refuse what would exhaust
    // the stack before handing the file to it.
    if (kind == ContainerKind::Mp4) {
      if (auto problem = check_before_save(kind, stream)) return problem;
    }
    if (id3v2_chapters_too_deep(stream)) return "The ID3v2 chapter frames are nested too deeply";
    // A structure crafted to exhaust TagLib counts as content TagLib cannot parse.
    if (refuse_hostile_input(kind, stream)) return content_error(kind);
    if (with_tags && (kind == ContainerKind::Mpeg || kind == ContainerKind::Aac) && id3v2_frames_damaged(stream)) {
      return "The ID3v2 tag is damaged: a frame runs past its end or has an invalid identifier";
    }
  } catch (const GuardTripped& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

bool loses_a_text(const TagTexts& kept, const TagTexts& readable) {
  for (auto slot : {&TagTexts::title, &TagTexts::artist, &TagTexts::album, &TagTexts::genre, &TagTexts::comment}) {
    const std::optional<std::string>& found = readable.*slot;
    const std::optional<std::string>& have = kept.*slot;
    if (found && !found->empty() && (!have || have->empty())) return true;
  }
  return false;
}

// TagLib gives up on every ID3v2 frame after a damaged one (a size-0 frame, say) and on a
// whole FLAC comment whose block length is too short, and would save the tag without them;
// the read side reads past such damage. Whatever the read side returns must survive a write,
// so a tag whose texts TagLib lost is not saved through TagLib.
std::optional<std::string> save_would_lose_texts(TagModel::State& s, ContainerKind kind) {
  const char* const kId3v2Loss = "The ID3v2 tag is damaged: TagLib would save it without frames that can be read";
  TagLib::ID3v2::Tag* id3v2 = nullptr;
  long id3v2_offset = -1;
  if (kind == ContainerKind::Mpeg || kind == ContainerKind::Aac) {
    auto& mpeg = static_cast<TagLib::MPEG::File&>(*s.file);
    if (mpeg.hasID3v2Tag() && leading_id3v2_size(*s.original) > 0) {
      id3v2 = mpeg.ID3v2Tag();
      id3v2_offset = 0;
    }
  } else if (kind == ContainerKind::Wav) {
    auto& wav = static_cast<TagLib::RIFF::WAV::File&>(*s.file);
    if (wav.hasID3v2Tag()) {
      id3v2 = wav.ID3v2Tag();
      id3v2_offset = riff_id3_chunk_offset(*s.original, false);
    }
  } else if (kind == ContainerKind::Aiff) {
    auto& aiff = static_cast<TagLib::RIFF::AIFF::File&>(*s.file);
    if (aiff.hasID3v2Tag()) {
      id3v2 = aiff.tag();
      id3v2_offset = riff_id3_chunk_offset(*s.original, true);
    }
  }
  if (id3v2 != nullptr && id3v2_offset >= 0) {
    const std::optional<TagTexts> readable = read_raw_id3v2_texts(*s.original, id3v2_offset);
    if (readable && loses_a_text(id3v2_texts(*id3v2), *readable)) return kId3v2Loss;
  } else if (kind == ContainerKind::Flac) {
    auto& flac = static_cast<TagLib::FLAC::File&>(*s.file);
    const std::optional<TagTexts> readable = read_flac_comment_texts(*s.original);
    const TagTexts kept = flac.xiphComment() != nullptr ? xiph_texts(*flac.xiphComment()) : TagTexts{};
    if (readable && loses_a_text(kept, *readable)) {
      return "The FLAC comment block is damaged: TagLib would save it without fields that can be read";
    }
  }
  return std::nullopt;
}

// Where a tag grown at the front may take the bytes that round it up to whole blocks.
FrontPadding front_padding_for(ContainerKind kind) {
  if (kind == ContainerKind::Flac) return FrontPadding::Flac;
  if (kind == ContainerKind::Mp4) return FrontPadding::Mp4;
  if (kind == ContainerKind::Mpeg) return FrontPadding::Mpeg;
  return FrontPadding::None;
}

}  // namespace

TagModel::TagModel(std::unique_ptr<State> state) : state_(std::move(state)) {}
TagModel::~TagModel() = default;

std::variant<std::unique_ptr<TagModel>, std::string> TagModel::open(const std::string& path) {
  try {
    auto state = std::make_unique<State>();
    state->path = path;
    state->container = container_kind_for_extension(lower_file_extension(path));
    // Writers take turns on the file, and one that died mid-commit is rolled back before the
    // file is read.
    state->lock = std::make_unique<FileLock>(path, true);
    if (!state->lock->held() && state->lock->error() != 0) return system_error(state->lock->error());
    if (state->lock->held()) {
      if (const std::optional<CommitPlace> place = commit_place(path)) recover_commit(*place);
    }
    state->original = std::make_unique<FdStream>(path);
    if (!state->original->isOpen()) return system_error(state->original->error());
    return std::unique_ptr<TagModel>(new TagModel(std::move(state)));
  } catch (...) {
    return system_error(ENOMEM);
  }
}

std::optional<std::string> TagModel::read(bool with_tags) {
  State& s = *state_;
  try {
    if (!s.container) return kNoFormat;
    const ContainerKind kind = *s.container;
    FdStream& original = *s.original;
    if (original.error() != 0) return system_error(original.error());
    if (leading_id3v2_size(original) > original.length()) return "The ID3v2 tag claims more bytes than the file holds";
    // The pre-checks run through a budget of their own, so no file keeps them busy for long.
    BudgetStream checked(original);
    if (std::optional<std::string> problem = run_prechecks(kind, checked, with_tags)) {
      if (!checked.tripped().empty()) return "The file could not be checked within its budget: " + checked.tripped();
      return problem;
    }
    s.staged = std::make_unique<TransactionStream>(original);
    TagLib::IOStream* stream = s.staged.get();
    if (saves_through_window(kind)) {
      s.head = leading_id3v2_size(*s.staged);
      s.tail = trailing_id3v1_size(*s.staged);
      if (s.head + s.tail > s.staged->length()) s.tail = 0;
      s.window = std::make_unique<WindowStream>(*s.staged, s.head, s.tail);
      stream = s.window.get();
    }
    // TagLib reads (and its save renders) an MP4 tag's covers and a leading ID3v2 tag's
    // pictures with their stand-ins in place; a second read starts from the file as it is.
    s.mp4_stand_ins.forget_covers();
    s.id3v2_pictures = Id3v2PictureStandIns();
    if (with_tags && kind == ContainerKind::Mp4) s.mp4_stand_ins.stand_in_covers(*s.staged, original);
    if (with_tags && (kind == ContainerKind::Mpeg || kind == ContainerKind::Aac)) s.id3v2_pictures.stand_in(*s.staged, original);
    s.budget = std::make_unique<BudgetStream>(*stream);
    // A tag with no frames after it has no audio to measure, and TagLib would look for a first
    // frame through the rest of the file.
    const bool properties = kind != ContainerKind::Mpeg || mpeg_frames_follow_tags(*s.budget, false);
    s.file = open_tag_file(kind, s.budget.get(), properties);
    if (original.error() != 0) return system_error(original.error());
    if (!s.file || !s.file->isValid()) return content_error(kind);
    if (with_tags) {
      if (std::optional<std::string> loss = save_would_lose_texts(s, kind)) return loss;
      if (kind == ContainerKind::Mp4 && !s.mp4_stand_ins.covers_stood_in()) {
        if (std::optional<TagLib::MP4::CoverArtList> covers = mp4_covers_taglib_drops(original)) {
          static_cast<TagLib::MP4::File&>(*s.file).tag()->setItem("covr", TagLib::MP4::Item(*covers));
        }
      }
    }
    s.tagless = !with_tags;
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return system_error(ENOMEM);
  } catch (...) {
    return content_error(*s.container);
  }
}

bool TagModel::find_tag(TagKind kind) {
  State& s = *state_;
  if (s.has_target) return s.target.kind == kind;
  if (!s.file || s.tagless) return false;
  s.target = find_target_tag(*s.file, *s.container, kind, false);
  s.has_target = static_cast<bool>(s.target);
  return s.has_target;
}

void TagModel::add_tag(TagKind kind) {
  State& s = *state_;
  if (!s.file || s.has_target) return;
  s.target = find_target_tag(*s.file, *s.container, kind, true);
  s.has_target = static_cast<bool>(s.target);
  // After a tagless read the new tag replaces the old one of its kind completely.
  if (s.has_target && s.tagless) clear_tag(s.target);
}

void TagModel::set_field(TagField field, const std::string& value) {
  State& s = *state_;
  if (!s.has_target) return;
  // A node of the map stays where it is, and so does the view of its text.
  std::string& kept = s.fields_kept[field] = value;
  set_field_borrowed(field, kept);
}

void TagModel::set_field_borrowed(TagField field, const std::string& value) {
  State& s = *state_;
  if (!s.has_target) return;
  const bool placeholder = s.splices_long_text(value);
  if (!placeholder) s.long_texts.forget(field);
  set_text_field(s.target, field,
                 placeholder ? s.long_texts.hold(field, value) : s.mp4_stand_ins.stand_in(s.target, field, value));
  s.fields_set[field] = value;
}

void TagModel::remove_pictures(const std::function<bool(int type)>& remove) {
  if (state_->has_target) vornelle::remove_pictures(state_->target, remove);
}

void TagModel::add_picture(const CoverPicture& picture) {
  State& s = *state_;
  if (!s.has_target) return;
  if (auto blocker = vornelle::add_picture(s.target, picture)) {
    if (!s.save_blocker) s.save_blocker = std::move(blocker);
    return;
  }
  s.picture_added = picture.data;
}

uint64_t TagModel::State::added_bytes() const {
  uint64_t bytes = picture_added ? picture_added->size() : 0;
  for (const auto& [field, value] : fields_set) bytes += value.size();
  return bytes;
}

bool TagModel::State::reads_back_raw() {
  if ((*container != ContainerKind::Mpeg && *container != ContainerKind::Aac) || target.kind != TagKind::Id3v2) return false;
  if (staged->read_at(0, 3) != "ID3") return false;
  for (const auto& [field, value] : fields_set) {
    if (value.size() >= kLongTextBytes) return true;
  }
  return false;
}

bool TagModel::State::splices_long_text(std::string_view value) const {
  const bool riff_id3v2 = (*container == ContainerKind::Wav || *container == ContainerKind::Aiff) && target.id3v2;
  const bool ogg_comment = is_ogg(*container) && target.xiph != nullptr;
  return (target.flac != nullptr || riff_id3v2 || target.ape != nullptr || ogg_comment) &&
         LongTextPlaceholders::takes(value);
}

std::optional<std::string> TagModel::State::verify_staged() {
  const ContainerKind kind = *container;
  if (!content_matches(kind, *staged)) return "The saved file would no longer be " + std::string(container_name(kind));
  std::unique_ptr<WindowStream> check_window;
  TagLib::IOStream* stream = staged.get();
  if (window) {
    check_window = std::make_unique<WindowStream>(*staged, head, tail);
    stream = check_window.get();
  }
  if (refuse_hostile_input(kind, *stream)) return "The saved file would no longer be " + std::string(container_name(kind));
  if (!id3v2_pictures.images_in_place(*staged, *original)) return "The saved tag did not read back with the pictures it held";
  // TagLib checks the file with the long values' placeholders in their place; the values are
  // compared byte for byte.
  const std::unique_ptr<SplicedStream> placeholders = long_texts.placeholder_view(*stream);
  if (placeholders) {
    if (!long_texts.values_in_place(*staged)) return "The saved tag did not read back with the values written";
    stream = placeholders.get();
  }
  if (reads_back_raw()) {
    if (!id3v2_texts_read_back(*staged, 0, fields_set)) return "The saved tag did not read back with the values written";
    if (picture_added && !id3v2_texts_read_back(*staged, 0, {}, &*picture_added)) {
      return "The saved tag did not read back with the cover written";
    }
    return std::nullopt;
  }
  // TagLib reads long MP4 texts and kept covers as their stand-ins, which the view has checked.
  std::unique_ptr<TagLib::IOStream> stand_ins;
  if (mp4_stand_ins.placed()) {
    stand_ins = mp4_stand_ins.checked_view(*staged, *original);
    if (!stand_ins) return "The saved tag did not read back with the values written";
    stream = stand_ins.get();
  }
  IoBudget limits;
  limits.read_slack += 2 * added_bytes();
  limits.max_single_read += added_bytes();
  BudgetStream budget(*stream, limits);
  // As on the read: a tag with no frames after it is checked without TagLib's search for them.
  const bool properties = kind != ContainerKind::Mpeg || mpeg_frames_follow_tags(budget, false);
  // Pictures the call does not add are TagLib's parsed copies, which it renders byte for
  // byte: the check reads them cut to their first bytes, so a 1 MB cover is not read, copied
  // and parsed once more.
  std::unique_ptr<TagLib::IOStream> view;
  if (!picture_added) {
    view = picture_stub_view_within(kind, budget);
    if (!budget.tripped().empty()) return "The saved file could not be checked within its budget: " + budget.tripped();
  }
  const std::unique_ptr<TagLib::File> check = open_tag_file(kind, view ? view.get() : &budget, &budget, properties);
  if (!check || !check->isValid()) return "The saved file would no longer be " + std::string(container_name(kind));
  const TargetTag saved = find_target_tag(*check, kind, target.kind, false);
  for (const auto& [field, value] : fields_set) {
    const std::string_view shown = mp4_stand_ins.shown_text(field, long_texts.expected_in_view(field, value));
    const bool reads_back = saved ? field_reads_back(saved, field, shown) : shown.empty();
    if (!reads_back) return "The saved tag did not read back with the values written";
  }
  if (picture_added) {
    bool found = false;
    if (saved) {
      for (const CoverPicture& picture : list_pictures(saved)) found = found || picture.data == *picture_added;
    }
    if (!found) return "The saved tag did not read back with the cover written";
  }
  return std::nullopt;
}

std::optional<std::string> TagModel::save() {
  State& s = *state_;
  try {
    if (!s.file || !s.has_target) return "The file holds no tag to save";
    const ContainerKind kind = *s.container;
    // Open for writing first, so that a read-only file fails here even when nothing moves.
    const UniqueFd write_fd(::open(s.path.c_str(), O_RDWR | O_CLOEXEC));
    if (write_fd.get() < 0) return system_error(errno);
    struct stat st;
    if (::fstat(write_fd.get(), &st) != 0) return system_error(errno);
    if (!S_ISREG(st.st_mode)) return system_error(EISDIR);
    if (!unchanged_since_read(s.original->opened_stat(), st)) return kChangedOnDisk;
    if (s.save_blocker) return *s.save_blocker;
    if (auto problem = check_before_save(kind, *s.original)) return problem;
    if (!content_matches(kind, *s.original)) return content_error(kind);
    // The save gets a budget of its own, which lets it write what this call adds.
    IoBudget limits;
    limits.write_slack += 2 * s.added_bytes();
    limits.read_slack += 2 * s.added_bytes();
    limits.max_single_read += s.added_bytes();
    s.budget->restart(limits);
    const long saved_length = s.window ? s.window->length() : s.staged->length();
    if (auto problem = s.mp4_stand_ins.before_save(*s.original, s.target)) return problem;
    if (!save_target(*s.file, kind, s.target)) return "The tag writer could not write the tag";
    if (!s.long_texts.empty()) {
      std::optional<std::string> problem;
      if (kind == ContainerKind::Flac) {
        problem = splice_flac_long_texts(s.long_texts, *s.staged, s.head, saved_length, s.window->length());
      } else if (is_ogg(kind)) {
        problem = splice_ogg_long_texts(s.long_texts, *s.staged, *s.original);
      } else if (s.target.ape) {
        problem = splice_ape_long_texts(s.long_texts, *s.staged, s.head, s.tail);
      } else {
        problem = splice_riff_long_texts(s.long_texts, *s.staged, kind == ContainerKind::Aiff);
      }
      if (problem) return problem;
    }
    // The staged bytes are the result now: the parsed file, which holds a copy of every text
    // (four bytes a character), goes before the check parses them again.
    const TagKind target_kind = s.target.kind;
    s.file.reset();
    s.target = TargetTag{};
    s.target.kind = target_kind;
    s.has_target = false;
    if (s.staged->error() != 0) return system_error(s.staged->error());
    if (auto problem = s.mp4_stand_ins.after_save(*s.staged, *s.original)) return problem;
    if (auto problem = s.id3v2_pictures.put_back(*s.staged)) return problem;
    // May put back room the save dropped, or round the grown padding up to whole blocks:
    // before the check, which reads that.
    s.staged->put_back_dropped_room(front_padding_for(kind));
    s.staged->prepare_shared_extents(s.path, st, front_padding_for(kind));
    if (auto problem = s.verify_staged()) return problem;
    if (s.staged->error() != 0) return system_error(s.staged->error());
    // The staged result was computed from the bytes read; if another program changed the file
    // since, committing would mix those bytes with its new ones. Checked again as late as
    // possible, since TagLib's save and the read-back take a while.
    if (::fstat(write_fd.get(), &st) != 0) return system_error(errno);
    if (!unchanged_since_read(s.original->opened_stat(), st)) return kChangedOnDisk;
    // A writer that does not take the lock may have renamed another file over the path.
    struct stat named;
    if (::stat(s.path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
      return kChangedOnDisk;
    }
    if (const int error = s.staged->commit(write_fd.get(), s.path, st); error != 0) return system_error(error);
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return system_error(ENOMEM);
  } catch (...) {
    return "The tag writer failed";
  }
}

}  // namespace vornelle
