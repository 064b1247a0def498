#pragma once

#include <optional>
#include <string_view>

namespace vornelle {

// Reads a whole text as a floating-point number: an optional sign, then decimal digits with
// an optional fraction and exponent ("12.5", "1e3", ".5", "7.") or one of the words inf,
// infinity and nan in any letter case. Nothing may precede or follow it, not even white
// space. Too large a magnitude reads as infinity, too small as zero. Returns nothing for any
// other text. Independent of the host's locale.
std::optional<double> read_float_text(std::string_view text);

}  // namespace vornelle
