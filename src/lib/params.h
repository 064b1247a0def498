#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/method_result.h"

namespace vornelle {

// Returns the string member `key` of the parameter object, or nullptr when it is missing,
// holds another JSON type, or the parameters are not an object.
inline const std::string* string_param(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// True when a text holds U+0000. Such a path names no file: the system would read it only up
// to the NUL, as another path (and a command argument would be cut there too).
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Returns the boolean member `key`, or nothing when it is missing or of another type.
inline std::optional<bool> bool_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace vornelle
