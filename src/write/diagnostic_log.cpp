#include "write/diagnostic_log.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace vornelle {

void log_line(std::initializer_list<std::string_view> pieces) {
  // The prefix, at most 14 pieces and the line feed; a longer call is a programming error
  // and its extra pieces are dropped rather than allocated for.
  constexpr size_t kMaxPieces = 16;
  std::array<iovec, kMaxPieces> vectors;
  size_t count = 0;
  const auto add = [&](std::string_view piece) {
    if (!piece.empty() && count < kMaxPieces) vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  };
  add("[vornelle] ");
  for (std::string_view piece : pieces) {
    if (count < kMaxPieces - 1) add(piece);
  }
  add("\n");
  size_t first = 0;
  // A short write only happens for huge lines or a full pipe; finish the line then.
  while (first < count) {
    const ssize_t n =
        ::writev(STDERR_FILENO, vectors.data() + first, static_cast<int>(std::min<size_t>(count - first, IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_t written = static_cast<size_t>(n);
    while (first < count && written >= vectors[first].iov_len) written -= vectors[first++].iov_len;
    if (first < count) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + written;
      vectors[first].iov_len -= written;
    }
  }
}

}  // namespace vornelle
