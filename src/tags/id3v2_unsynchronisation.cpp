/*
 * Undoes the byte stuffing in one pass into a new string, so the input stays untouched.
 */
#include "tags/id3v2_unsynchronisation.h"

#include <cstdint>

namespace vornelle {

std::string resynchronise(const std::string& data) {
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    out.push_back(data[i]);
    // Skips a single 00 per FF: FF 00 00 becomes FF 00.
    if (static_cast<uint8_t>(data[i]) == 0xFF && i + 1 < data.size() && data[i + 1] == '\0') ++i;
  }
  return out;
}

}  // namespace vornelle
