#pragma once

#include <string>
#include <string_view>

namespace vornelle {

// Returns the UTF-8 text lower-cased by the full Unicode mapping (root locale, so U+0130
// becomes "i̇" and a final sigma becomes ς). Ill-formed UTF-8 comes back unchanged.
std::string to_lower(std::string_view utf8);

// Returns true for the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Returns the UTF-8 text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace vornelle
