#pragma once

#include <string>

namespace vornelle {

// Returns the bytes with the 00 after each FF removed, undoing ID3v2 unsynchronisation.
std::string resynchronise(const std::string& data);

}  // namespace vornelle
