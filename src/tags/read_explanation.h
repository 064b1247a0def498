#pragma once

#include <string>

namespace vornelle {

struct ReadExplanation {
  std::string outcome;  // "read", "no primary tag", "refused by content check", "refused by guard",
                        // "budget exceeded", "parse failed", "not a regular file", "unreadable",
                        // "unknown extension"
  std::string detail;   // which guard rule, which budget, the errno text...; may be empty
};

// Says why read_tags gives, or does not give, the file's primary-tag texts.
ReadExplanation explain_tag_read(const std::string& path);

}  // namespace vornelle
