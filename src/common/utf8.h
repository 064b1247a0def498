#pragma once

#include <string>
#include <string_view>

namespace vornelle {

// Returns true when the bytes are well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Returns the length of the well-formed UTF-8 sequence that starts at `i` (which must be
// inside the bytes), or 0 when the bytes there do not start one.
size_t utf8_sequence_length(std::string_view bytes, size_t i);

// Returns the bytes with every ill-formed sequence replaced by U+FFFD (one per maximal
// subpart, as the WHATWG UTF-8 decoder does); well-formed input comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vornelle
