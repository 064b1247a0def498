#include "tools/command_path.h"

namespace vornelle {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool reads_as_protocol(std::string_view path) {
  size_t scheme_end = 0;
  while (scheme_end < path.size() && is_scheme_char(path[scheme_end])) ++scheme_end;
  if (scheme_end < path.size() && path[scheme_end] == ':') return true;
  // FFmpeg also takes "subfile,<options>:<url>" for its sub-range protocol, whose inner
  // URL may name any other protocol.
  return path.starts_with("subfile,");
}

}  // namespace

std::string command_line_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::string(path);
  if (path.front() == '-' || reads_as_protocol(path)) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace vornelle
