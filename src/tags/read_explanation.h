#pragma once

#include <string>

namespace vornelle {

// Why extract_metadata did or did not take a file's texts from its tags.
struct ReadExplanation {
  std::string outcome;  // "read", "no primary tag", "refused by content check", "refused by guard",
                        // "budget exceeded", "parse failed", "not a regular file", "unreadable",
                        // "unknown extension"
  std::string detail;   // may be empty
};

// Runs the tag read that extraction runs on `path` and says how it ended.
ReadExplanation explain_tag_read(const std::string& path);

}  // namespace vornelle
