#pragma once

// Shared by the file fuzz targets: a private temporary directory per process and the
// extensions an input is stored under.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vornelle::fuzz {

inline constexpr std::array<const char*, 27> kExtensions{
    "mp3", "mp2", "mp1", "aac", "aif", "aiff", "aifc", "afc", "ape", "flac", "mp4", "m4a", "m4b", "m4p",
    "m4r", "m4v", "3gp", "mpc", "mp+", "mpp", "ogg", "opus", "spx", "wav", "wave", "wv", "wma"};

inline const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornelle-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Writes the body under an extension picked by the first input byte; returns the path.
inline std::string store_input(const uint8_t* data, size_t size) {
  const char* extension = size == 0 ? "mp3" : kExtensions[data[0] % kExtensions.size()];
  std::filesystem::remove_all(work_dir());
  std::filesystem::create_directories(work_dir());
  const std::string path = (work_dir() / (std::string("input.") + extension)).string();
  std::ofstream out(path, std::ios::binary);
  if (size > 1) out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  return path;
}

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vornelle::fuzz
