#pragma once

#include <string_view>

namespace vornelle {

// Writes "[vornelle] ", the text and a line feed to standard error with one write(2) per
// line, so that lines written by several threads at once never interleave. Never fails.
void log_line(std::string_view text);

}  // namespace vornelle
