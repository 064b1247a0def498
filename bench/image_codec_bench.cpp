// Prints what one cover conversion costs: decoding a typical 1400x1400 cover in each format
// the codec reads, and encoding it back as JPEG at quality 90. The pictures are drawn with
// FFmpeg into a temporary directory.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "write/image_codec.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename Work>
double median_ms(Work&& work) {
  // With 15 runs the sorted index 15 / 2 = 7 has seven times on either side, so a few slow runs do
  // not move the result. An even count would give the upper of the two middle times.
  std::vector<double> times;
  for (int run = 0; run < 15; ++run) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
  // and the directory path is taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "image-codec-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  std::printf("%-6s %9s %11s %15s\n", "format", "bytes", "decode ms", "encode q90 ms");
  for (const char* name : {"cover.png", "cover.jpg", "cover.webp"}) {
    const fs::path path = dir / name;
    // FFmpeg picks the output format from the extension in the path; the quotes keep a temporary
    // path with spaces as one argument.
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                "testsrc2=s=1400x1400:d=1 -frames:v 1 '" + path.string() + "'";
    if (std::system(command.c_str()) != 0) return 1;
    const std::string bytes = read_all(path);
    // Decoded once outside the clock, to confirm that it works and to supply the pixels for the
    // encode timing; the timed calls discard their results.
    auto decoded = vornelle::decode_image(bytes);
    if (!std::holds_alternative<vornelle::DecodedImage>(decoded)) return 1;
    const auto& image = std::get<vornelle::DecodedImage>(decoded);
    const double decode = median_ms([&] { (void)vornelle::decode_image(bytes); });
    const double encode = median_ms([&] { (void)vornelle::encode_jpeg(image, 90); });
    std::printf("%-6s %9zu %11.2f %15.2f\n", path.extension().c_str() + 1, bytes.size(), decode, encode);
  }
  std::error_code ec;
  // With an error code, a failed removal does not throw after the figures are printed.
  fs::remove_all(dir, ec);
  return 0;
}
