#pragma once

#include <initializer_list>
#include <string_view>

namespace vornelle {

// Writes "[vornelle] ", the pieces one after another and a line feed to standard error with
// one writev(2) per line (more only when the line is cut short), so that lines written by
// several threads at once never interleave. Copies nothing: a line that quotes a parameter of
// hundreds of megabytes costs no memory of its own. Never fails.
void log_line(std::initializer_list<std::string_view> pieces);
inline void log_line(std::string_view text) { log_line({text}); }

}  // namespace vornelle
