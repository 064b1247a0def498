/*
 * Provides what the tests share: temporary directories, fixtures, whole-file reads and writes,
 * shell commands and the loaded plugin. Failed setup, such as a missing fixture or an export that
 * is not found, throws, so a test stops there instead of working on nothing. The plugin is reached
 * through its two C exports, one that runs a method and one that frees the text it returned.
 */
#include "support/test_support.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace vornelle::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vornelle-test-XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern` itself, so afterwards it holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only files or directories behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator enters a directory only on the next increment, so the rights added here are in
    // place by then. The error code keeps the destructor from throwing.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

fs::path fixture_dir() {
  // The environment variable wins over the path compiled in.
  if (const char* dir = std::getenv("VORNELLE_FIXTURE_DIR")) return dir;
  return VORNELLE_FIXTURE_DIR;
}

fs::path copy_fixture(std::string_view name, const fs::path& dir, std::string_view as) {
  const fs::path source = fixture_dir() / name;
  if (!fs::exists(source)) throw std::runtime_error("missing fixture " + source.string());
  const fs::path target = dir / (as.empty() ? name : as);
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  return target;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened gives an empty string, not an error.
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string run_command(const std::string& command_line, int* status) {
  FILE* pipe = popen(command_line.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // The output is read to its end first; closing earlier could cut off a command that is still
  // writing.
  const int raw = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string debian_python() {
  for (const char* candidate : {"/usr/bin/python3"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

PluginLibrary::PluginLibrary() {
  // RTLD_NOW makes an unresolved function fail here and not in the middle of a test; RTLD_LOCAL
  // keeps the plugin's symbols from serving libraries loaded later.
  handle_ = dlopen(VORNELLE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  invoke_ = reinterpret_cast<int (*)(const char*, const char*, char**)>(dlsym(handle_, "plugin_invoke"));
  free_ = reinterpret_cast<void (*)(char*)>(dlsym(handle_, "plugin_free"));
  if (invoke_ == nullptr || free_ == nullptr) throw std::runtime_error("exports missing");
}

PluginLibrary::~PluginLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

PluginLibrary::Result PluginLibrary::invoke(const std::string& method, const std::string& params) const {
  char* text = nullptr;
  Result result;
  result.status = invoke_(method.c_str(), params.c_str(), &text);
  if (text != nullptr) {
    // Tells an empty text from no text at all, since `text` is empty in both cases.
    result.has_text = true;
    result.text = text;
    // The text goes back through the plugin's own free function, after it has been copied.
    free_(text);
  }
  return result;
}

const PluginLibrary& plugin() {
  // Loaded on the first call and kept until the program ends; if loading throws, the next call
  // tries again.
  static const PluginLibrary library;
  return library;
}

}  // namespace vornelle::test
