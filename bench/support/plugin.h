#pragma once

// The built plugin loaded with dlopen, called through its two exports like a host does.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace vornelle::bench {

class Plugin {
 public:
  struct Result {
    int status = -1;
    std::string text;
  };

  explicit Plugin(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    invoke_ = reinterpret_cast<int (*)(const char*, const char*, char**)>(dlsym(handle_, "plugin_invoke"));
    free_ = reinterpret_cast<void (*)(char*)>(dlsym(handle_, "plugin_free"));
    if (invoke_ == nullptr || free_ == nullptr) throw std::runtime_error("plugin_invoke/plugin_free missing in " + path);
  }
  ~Plugin() { dlclose(handle_); }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  Result invoke(const char* method, const std::string& params) const {
    char* text = nullptr;
    Result result;
    result.status = invoke_(method, params.c_str(), &text);
    if (text != nullptr) {
      result.text = text;
      free_(text);
    }
    return result;
  }

  // The status alone, with the result text returned unread: what a scan loop pays.
  int invoke_status(const char* method, const std::string& params) const {
    char* text = nullptr;
    const int status = invoke_(method, params.c_str(), &text);
    if (text != nullptr) free_(text);
    return status;
  }

 private:
  void* handle_ = nullptr;
  int (*invoke_)(const char*, const char*, char**) = nullptr;
  void (*free_)(char*) = nullptr;
};

}  // namespace vornelle::bench
