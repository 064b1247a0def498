#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornelle::test {

// A fresh directory under the system temporary directory, removed with everything in it
// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Directory of the audio and image fixtures generated before the tests run
// (tests/fixtures/generate.sh).
std::filesystem::path fixture_dir();

// Copies fixture `name` into `dir` (as `as`, or under its own name) and returns the copy.
std::filesystem::path copy_fixture(std::string_view name, const std::filesystem::path& dir,
                                   std::string_view as = {});

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Runs a shell command line and returns its standard output; `status` receives the exit
// status (-1 when it did not exit normally).
std::string run_command(const std::string& command_line, int* status = nullptr);

// Quotes a text for a POSIX shell.
std::string shell_quote(std::string_view text);

// Path of Debian's own python3 (where python3-mutagen imports), or empty when absent.
std::string debian_python();

// The built plugin, loaded with dlopen the way a host loads it.
class PluginLibrary {
 public:
  struct Result {
    int status = 0;
    bool has_text = false;
    std::string text;
  };

  PluginLibrary();
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  Result invoke(const std::string& method, const std::string& params) const;

 private:
  void* handle_ = nullptr;
  int (*invoke_)(const char*, const char*, char**) = nullptr;
  void (*free_)(char*) = nullptr;
};

// The shared instance of the built plugin.
const PluginLibrary& plugin();

}  // namespace vornelle::test
