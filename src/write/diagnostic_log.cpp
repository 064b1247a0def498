#include "write/diagnostic_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vornelle {

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 12);
  line.append("[vornelle] ").append(text).push_back('\n');
  size_t done = 0;
  // A short write only happens for huge lines or a full pipe; finish the line then.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace vornelle
