/*
 * Finds the last component of a path from its text alone and takes the extension from that
 * component. The views returned point into the caller's path, so that text must outlive them.
 */
#include "common/file_extension.h"

#include "common/text.h"

namespace vornelle {

std::optional<std::string_view> file_name_of(std::string_view path) {
  size_t end = path.size();
  while (true) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(begin, end - begin);
    if (component == ".") {
      // Cutting off the "." leaves a trailing slash for the next pass to strip: "a/b/." becomes
      // "a/b/" and then yields "b".
      end = begin;
      continue;
    }
    if (component == "..") return std::nullopt;
    return component;
  }
}

std::string_view file_extension(std::string_view path) {
  const std::optional<std::string_view> name = file_name_of(path);
  if (!name) return {};
  const size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name->substr(dot + 1);
}

std::string lower_file_extension(std::string_view path) { return to_lower(file_extension(path)); }

}  // namespace vornelle
