/*
 * Splits and joins paths purely as text: the file system is not consulted, and "." or ".." count
 * as ordinary names.
 */
#include "common/paths.h"

namespace vornelle {

std::optional<std::string> parent_directory(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // "" or a root
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string();
  // Repeated separators count as one: "a//b" gives "a", while "//b" runs down to 0, which stands
  // for the root.
  size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return std::string("/");
  return std::string(path.substr(0, parent_end));
}

std::string join_path(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string joined(directory);
  if (joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

}  // namespace vornelle
