#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vornelle {

// Labels of the author's credit line: 作者, 原著, 作家.
extern const std::span<const std::string_view> kAuthorLabels;
// Labels of the narrator's credit line: 主播, 演播, 播讲, 朗读.
extern const std::span<const std::string_view> kNarratorLabels;

// Finds the first credit line of a cleaned description: one of the labels (anywhere, also
// inside a longer word), optional White_Space, a colon (":" or "："), optional White_Space,
// and the rest of that line, which may start on a later line when the label's own line ends
// after the colon. Returns that rest trimmed and cut before the first , ; 。 ， or ；, and
// trimmed again; the text may be empty. Returns nothing when no line matches. Never looks
// past the first match, and runs in time linear in the size of the text.
std::optional<std::string> find_credit(std::string_view text, std::span<const std::string_view> labels);

}  // namespace vornelle
