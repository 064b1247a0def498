#pragma once

#include <string>
#include <string_view>

namespace vornelle {

// Returns true when the bytes are well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Returns the bytes with every ill-formed sequence replaced by U+FFFD (one per maximal
// subpart, as the WHATWG UTF-8 decoder does); well-formed input comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vornelle
