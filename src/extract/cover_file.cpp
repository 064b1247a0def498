#include "extract/cover_file.h"

#include "common/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace vornelle {

std::optional<std::string> find_existing_cover(std::string_view directory) {
  static constexpr std::array<const char*, 7> kExtensions{"jpg", "jpeg", "png", "webp", "gif", "tiff", "bmp"};
  for (const char* extension : kExtensions) {
    std::string candidate = join_path(directory, std::string("cover.") + extension);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::nullopt;
}

namespace {

// Creates a new file with a random name in `directory`; the mode 0666 goes through the
// umask like any file the user creates (mkstemp would force 0600 on the cover).
int create_unique_file(std::string_view directory, std::string_view suffix, std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) return -1;
    char name[32];
    std::snprintf(name, sizeof name, ".cover-%016llx", static_cast<unsigned long long>(random));
    path = join_path(directory, name);
    path.append(suffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::optional<std::string> create_temporary_file(std::string_view directory, std::string_view suffix) {
  std::string path;
  const int fd = create_unique_file(directory, suffix, path);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return path;
}

bool write_file_atomically(std::string_view directory, const std::string& target, std::string_view bytes) {
  std::string temp;
  const int fd = create_unique_file(directory, "", temp);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace vornelle
