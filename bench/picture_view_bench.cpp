// Prints what a tag read costs with the embedded pictures skipped (cut out of what TagLib
// reads), only looked for, and read whole, on Ogg, APE-tagged, ID3v2-tagged FLAC and WAV files
// carrying one large cover: the median
// time of several runs and the bytes the read system calls returned (rchar), warm cache.
// The ratio is the skipped read against the whole read measured in the same run.
//
// usage: picture_view_bench [FIXTURE_DIR]   (default: test-fixtures beside the bench directory)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpcfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "tags/tag_reader.h"

namespace {

namespace fs = std::filesystem;
using vornelle::Pictures;

// Walks the name and number pairs until the token "rchar:", colon included. The total covers the
// whole process since its start, so only the difference of two calls is useful; if the file can't
// be opened both calls give 0, and so does the difference.
long long rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Fits the Ogg classes whose tag() is a XiphComment, since that class has addPicture. The tag
// takes ownership of the picture, so nothing is deleted here.
template <typename OggFile>
void add_cover(const fs::path& path, unsigned int size) {
  OggFile file(path.c_str());
  auto* picture = new TagLib::FLAC::Picture;
  picture->setMimeType("image/jpeg");
  picture->setType(TagLib::FLAC::Picture::FrontCover);
  TagLib::ByteVector data(size, '\0');
  // i / 251 keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256 is 1792
  // + 1 = 1793, cut to 1 by the cast.
  for (unsigned int i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  picture->setData(data);
  file.tag()->addPicture(picture);
  file.save();
}

TagLib::ByteVector cover_bytes(unsigned int size) {
  TagLib::ByteVector data(size, '\0');
  for (unsigned int i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  return data;
}

template <typename ApeFile>
void add_ape_cover(const fs::path& path, unsigned int size) {
  ApeFile file(path.c_str());
  // APETag(true) creates the tag if the fixture has none. The length 10 takes in the terminating
  // zero of "cover.jpg", which separates the file name from the image bytes in an APE cover item;
  // the last argument marks the item as binary.
  file.APETag(true)->setItem("Cover Art (Front)",
                             TagLib::APE::Item("Cover Art (Front)", TagLib::ByteVector("cover.jpg", 10) + cover_bytes(size), true));
  file.save();
}

// The cover in an ID3v2 tag in front of the FLAC stream.
void add_id3v2_cover_to_flac(const fs::path& path, unsigned int size) {
  TagLib::FLAC::File file(path.c_str());
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
  frame->setMimeType("image/jpeg");
  frame->setPicture(cover_bytes(size));
  // Passing true creates the tag when the file lacks one, and addFrame takes ownership of the
  // frame.
  file.ID3v2Tag(true)->addFrame(frame);
  file.save();
}

void add_id3v2_cover_to_wav(const fs::path& path, unsigned int size) {
  TagLib::RIFF::WAV::File file(path.c_str());
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
  frame->setMimeType("image/jpeg");
  frame->setPicture(cover_bytes(size));
  file.ID3v2Tag()->addFrame(frame);
  // Writes just the ID3v2 tag, as version 2.4, and StripNone leaves other tags already in the file
  // alone.
  file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
}

struct Figures {
  double median_ms = 0;
  long long bytes = 0;
};

// Runs the same read 15 times and takes the sorted element 7, with seven times on each side, so a
// slow first run hardly matters. The byte figure is that of the last run, not a sum.
Figures measure(const std::string& path, Pictures pictures) {
  constexpr int kRuns = 15;
  std::vector<double> ms;
  Figures f;
  for (int run = 0; run < kRuns; ++run) {
    const long long before = rchar();
    const auto start = std::chrono::steady_clock::now();
    (void)vornelle::read_tags(path, pictures);
    // The clock stops before rchar() is called again, so parsing /proc is not timed.
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    f.bytes = rchar() - before;
    ms.push_back(elapsed.count());
  }
  std::sort(ms.begin(), ms.end());
  f.median_ms = ms[kRuns / 2];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Goes two levels up from the program's path: "./bench/picture_view_bench" gives
  // "./test-fixtures".
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path().parent_path() / "test-fixtures";
  const fs::path work = fs::temp_directory_path() / "vornelle-picture-view-bench";
  fs::create_directories(work);
  struct Case {
    const char* fixture;
    const char* as;
    void (*tag)(const fs::path&, unsigned int);
  };
  // The Opus fixture appears twice so that the same stream is also read under an .ogg name.
  const std::vector<Case> cases = {
      {"extract.ogg", "vorbis.ogg", add_cover<TagLib::Ogg::Vorbis::File>},
      {"extract.opus", "opus.opus", add_cover<TagLib::Ogg::Opus::File>},
      {"extract.opus", "opus-named.ogg", add_cover<TagLib::Ogg::Opus::File>},
      {"extract.spx", "speex.spx", add_cover<TagLib::Ogg::Speex::File>},
      {"w_tone.ape", "monkeys.ape", add_ape_cover<TagLib::APE::File>},
      {"extract.wv", "wavpack.wv", add_ape_cover<TagLib::WavPack::File>},
      {"extract.mpc", "musepack.mpc", add_ape_cover<TagLib::MPC::File>},
      {"extract.flac", "id3v2.flac", add_id3v2_cover_to_flac},
      {"extract.wav", "id3v2.wav", add_id3v2_cover_to_wav},
  };
  std::printf("%-16s %8s %10s %10s %10s %10s %10s %10s %8s\n", "file", "cover", "skip ms", "look ms", "whole ms",
              "skip KiB", "look KiB", "whole KiB", "skip/whole");
  int measured = 0;
  for (const Case& c : cases) {
    // 307200 and 3145728 bytes, printed below as 300K and 3072K.
    for (const unsigned int cover : {300u << 10, 3u << 20}) {
      if (!fs::exists(dir / c.fixture)) continue;
      ++measured;
      const fs::path path = work / c.as;
      // A fresh copy for each size; tagging the previous copy again would leave the first cover in
      // an Ogg or ID3v2 tag beside the second.
      fs::copy_file(dir / c.fixture, path, fs::copy_options::overwrite_existing);
      c.tag(path, cover);
      const Figures skip = measure(path.string(), Pictures::Skip);
      const Figures look = measure(path.string(), Pictures::Presence);
      const Figures whole = measure(path.string(), Pictures::Bytes);
      std::printf("%-16s %7uK %10.3f %10.3f %10.3f %10.1f %10.1f %10.1f %8.3f\n", c.as, cover >> 10, skip.median_ms,
                  look.median_ms, whole.median_ms, skip.bytes / 1024.0, look.bytes / 1024.0, whole.bytes / 1024.0,
                  skip.median_ms / whole.median_ms);
    }
  }
  if (measured == 0) std::printf("no fixtures in %s (make test generates them)\n", dir.c_str());
  fs::remove_all(work);
  return 0;
}
