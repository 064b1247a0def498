// vornelle-invoke: loads the plugin the way a host does and runs one method.

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

using InvokeFn = int (*)(const char*, const char*, char**);
using FreeFn = void (*)(char*);

constexpr const char* kUsage = R"(usage: vornelle-invoke [--library PATH] METHOD [PARAMS_JSON | -]

Loads libvornelle.so (by default the one beside this program), calls initialize with the
library's directory, then runs METHOD with the parameter text PARAMS_JSON (read from standard
input when omitted or "-"). Prints the result text; exits 0 on success, 1 when the plugin
returned an error result, 2 when no result text came back.

methods:
  detect                  vornelle-invoke detect '{"file_path":"book.m4b"}'
  extract_metadata        vornelle-invoke extract_metadata '{"file_path":"/books/a/01.m4b","extract_cover":true}'
  write_metadata          vornelle-invoke write_metadata '{"file_path":"01.mp3","title":"Chapter 1","cover_path":"cover.jpg"}'
  get_stream_url          vornelle-invoke get_stream_url '{"file_path":"/books/a/01.m4b","transcode":"mp3","seek":"90"}'
  initialize              vornelle-invoke initialize '{"plugin_path":"/srv/host/plugins/vornelle"}'
  configure               vornelle-invoke configure '{"ffmpeg_path":"/usr/bin/ffmpeg"}'
  get_metadata_read_size  vornelle-invoke get_metadata_read_size '{}'
  get_decryption_plan     vornelle-invoke get_decryption_plan '{}'
  garbage_collect         vornelle-invoke garbage_collect '{}'
)";

std::string self_directory() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string directory_of(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string full = resolved ? resolved : path;
  std::free(resolved);
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ? "." : full.substr(0, slash == 0 ? 1 : slash);
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::string library;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--library" && i + 1 < argc) {
      library = argv[++i];
      continue;
    }
    break;
  }
  if (i >= argc || argc - i > 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string method = argv[i];
  std::string params;
  if (i + 1 < argc && std::strcmp(argv[i + 1], "-") != 0) {
    params = argv[i + 1];
  } else {
    params.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  if (library.empty()) library = self_directory() + "/libvornelle.so";

  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::cerr << "vornelle-invoke: cannot load " << library << ": " << dlerror() << "\n";
    return 2;
  }
  const auto invoke = reinterpret_cast<InvokeFn>(dlsym(handle, "plugin_invoke"));
  const auto release = reinterpret_cast<FreeFn>(dlsym(handle, "plugin_free"));
  if (invoke == nullptr || release == nullptr) {
    std::cerr << "vornelle-invoke: " << library << " does not export plugin_invoke and plugin_free\n";
    return 2;
  }

  char* init_result = nullptr;
  const std::string init_params = "{\"plugin_path\":" + json_string(directory_of(library)) + "}";
  invoke("initialize", init_params.c_str(), &init_result);
  release(init_result);

  char* result = nullptr;
  const int status = invoke(method.c_str(), params.c_str(), &result);
  if (result == nullptr) {
    std::cerr << "vornelle-invoke: no result text (status " << status
              << "): the method name or parameter text is not UTF-8, or the parameter text is not JSON\n";
    return 2;
  }
  std::cout << result << "\n";
  release(result);
  return status == 0 ? 0 : 1;
}
