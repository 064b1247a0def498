// Prints the cost of extract_metadata's tag read against a bare TagLib read of the same file
// (read-only stream, audio properties, tag accessed), per container, warm cache. The goal is
// extraction (with cover) at most 1.25 times the bare read.
//
// usage: extract_bench [FIXTURE_DIR]   (default: test-fixtures beside the bench directory)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <taglib/fileref.h>
#include <taglib/tfilestream.h>

#include "extract/extract_metadata.h"
#include "tags/container_kind.h"
#include "tags/open_tag_file.h"
#include "tags/tag_reader.h"

namespace {

namespace fs = std::filesystem;

template <typename F>
double best_ms_per_call(F&& call) {
  constexpr int kCalls = 200;
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) call();
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / kCalls);
  }
  return best;
}

void bare_taglib_read(const std::string& path, vornelle::ContainerKind kind) {
  TagLib::FileStream stream(path.c_str(), true);
  std::unique_ptr<TagLib::File> file = vornelle::open_tag_file(kind, &stream, true);
  if (file->tag() != nullptr) (void)file->tag()->title();
  if (file->audioProperties() != nullptr) (void)file->audioProperties()->lengthInMilliseconds();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path().parent_path() / "test-fixtures";
  const fs::path work = fs::temp_directory_path() / "vornelle-extract-bench";
  fs::create_directories(work);
  int measured = 0;
  std::printf("%-22s %10s %10s %10s %10s %8s\n", "file", "bare ms", "texts ms", "+pics ms", "extract ms", "ratio");
  for (const char* name : {"extract_cover.mp3", "extract_cover.flac", "extract_cover.m4a", "extract.m4b", "extract.ogg",
                           "extract.opus", "extract.aac", "extract.wav", "extract.wv", "extract.mpc"}) {
    const fs::path source = dir / name;
    if (!fs::exists(source)) continue;
    ++measured;
    // A copy in its own directory, where the first extraction leaves the cover file.
    const fs::path copy = work / name;
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    const std::string path = copy.string();
    const vornelle::ContainerKind kind = *vornelle::container_kind_for_extension(copy.extension().string().substr(1));
    const vornelle::Json params = {{"file_path", path}};
    const double bare = best_ms_per_call([&] { bare_taglib_read(path, kind); });
    const double texts = best_ms_per_call([&] { (void)vornelle::read_tags(path, false); });
    const double pictures = best_ms_per_call([&] { (void)vornelle::read_tags(path, true); });
    const double extract = best_ms_per_call([&] { (void)vornelle::extract_metadata(params); });
    std::printf("%-22s %10.4f %10.4f %10.4f %10.4f %8.2f\n", name, bare, texts, pictures, extract, extract / bare);
  }
  if (measured == 0) std::printf("no fixtures in %s (make test generates them)\n", dir.c_str());
  fs::remove_all(work);
  return 0;
}
