// The plugin's whole boundary: two C functions that adapt pointers around invoke().

#include <cstdlib>
#include <cstring>

#include "lib/invoke.h"

extern "C" {

__attribute__((visibility("default"))) int plugin_invoke(const char* method, const char* params,
                                                         char** result) {
  const vornelle::InvokeOutcome outcome = vornelle::invoke(method, params);
  if (outcome.text) {
    // malloc here and free in plugin_free below, so the pair is seen together.
    char* copy = static_cast<char*>(std::malloc(outcome.text->size() + 1));
    if (copy == nullptr) return -1;
    std::memcpy(copy, outcome.text->c_str(), outcome.text->size() + 1);
    *result = copy;
  }
  return outcome.status;
}

__attribute__((visibility("default"))) void plugin_free(char* text) { std::free(text); }

}  // extern "C"
