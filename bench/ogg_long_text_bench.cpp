// Prints how long a 1.5 MB title takes to save into an Ogg Opus file of tens of thousands of
// pages (each page after the comment gets a new sequence number and checksum), against
// TagLib's own save of the same title into a copy of the same file, measured in the same run.
// Medians of five runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <taglib/opusfile.h>

#include "tags/tag_model.h"

namespace {

namespace fs = std::filesystem;

std::string long_title() {
  std::string text;
  while (text.size() < 1500000) text += "a\xC3\xA9";
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Save>
double time_ms(Save save) {
  const auto start = std::chrono::steady_clock::now();
  save();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vornelle_ogg_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "source.opus";
  // 20 minutes in 20 ms pages: 60 000 pages, as many as 17 hours in FFmpeg's 1 s pages.
  const std::string make = "ffmpeg -v error -y -f lavfi -i anullsrc=r=48000:cl=mono -t 1200 -c:a libopus -b:a 8k "
                           "-page_duration 20000 '" + source.string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the file\n");
    return 1;
  }
  const std::string title = long_title();
  std::vector<double> ours, theirs;
  for (int run = 0; run < 5; ++run) {
    const fs::path a = dir / "ours.opus";
    const fs::path b = dir / "theirs.opus";
    fs::copy_file(source, a, fs::copy_options::overwrite_existing);
    fs::copy_file(source, b, fs::copy_options::overwrite_existing);
    ours.push_back(time_ms([&] {
      auto opened = vornelle::TagModel::open(a.string());
      auto& model = *std::get<std::unique_ptr<vornelle::TagModel>>(opened);
      if (model.read(true)) std::abort();
      if (!model.find_tag(vornelle::TagKind::VorbisComments)) model.add_tag(vornelle::TagKind::VorbisComments);
      model.set_field(vornelle::TagField::Title, title);
      if (auto error = model.save()) {
        std::fprintf(stderr, "save failed: %s\n", error->c_str());
        std::abort();
      }
    }));
    theirs.push_back(time_ms([&] {
      TagLib::Ogg::Opus::File file(b.c_str());
      file.tag()->addField("TITLE", TagLib::String(title, TagLib::String::UTF8), true);
      if (!file.save()) std::abort();
    }));
  }
  std::printf("opus, 60000 pages, 1.5 MB title: ours %.1f ms, TagLib's own save %.1f ms, ratio %.2f\n", median(ours),
              median(theirs), median(ours) / median(theirs));
  fs::remove_all(dir);
  return 0;
}
