/*
 * Makes one open file's extended attributes match another's in two passes: names that only the
 * target has are removed, then the source's values are read and set one by one. Attributes may
 * change meanwhile, so both readers retry and a vanished one is skipped. An error stops the copy
 * midway, with the earlier changes left in `to`.
 */
#include "tags/extended_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vornelle {
namespace {

bool unsupported(int error) { return error == ENOTSUP || error == ENOSYS; }

// The names of the attributes of `fd`; an empty list where the file system has none.
int list_names(int fd, std::vector<std::string>* names) {
  std::string buffer;
  // The size query and the read are separate calls, so the list can grow between them; ERANGE then
  // leads to a new size query, up to eight tries in all.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return unsupported(errno) ? 0 : errno;
    if (size == 0) return 0;
    buffer.resize(static_cast<size_t>(size));
    const ssize_t got = ::flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 0) return errno;
    buffer.resize(static_cast<size_t>(got));
    // Names lie end to end, each closed by a NUL: "user.a\0user.b\0" gives names at 0 and 7, and
    // the walk ends at 14.
    for (size_t at = 0; at < buffer.size();) {
      const size_t end = buffer.find('\0', at);
      const size_t stop = end == std::string::npos ? buffer.size() : end;
      if (stop > at) names->push_back(buffer.substr(at, stop - at));
      at = stop + 1;
    }
    return 0;
  }
  return ERANGE;
}

int read_value(int fd, const std::string& name, std::string* value) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return errno;
    value->resize(static_cast<size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value->data(), value->size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return errno;
    value->resize(static_cast<size_t>(got));
    return 0;
  }
  return ERANGE;
}

}  // namespace

int copy_extended_attributes(int from, int to) {
  std::vector<std::string> wanted;
  if (const int error = list_names(from, &wanted); error != 0) return error;
  // A new file may have inherited a default ACL that the original does not have.
  std::vector<std::string> present;
  if (list_names(to, &present) == 0) {
    for (const std::string& name : present) {
      bool keep = false;
      for (const std::string& w : wanted) keep = keep || w == name;
      // ENODATA means that the name is already gone, which is the wanted result.
      if (!keep && ::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return errno;
    }
  }
  std::string value;
  for (const std::string& name : wanted) {
    if (const int error = read_value(from, name, &value); error != 0) {
      if (error == ENODATA) continue;  // removed meanwhile
      return error;
    }
    // Flags of 0 create the attribute or replace the one that `to` already has.
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
  }
  return 0;
}

}  // namespace vornelle
