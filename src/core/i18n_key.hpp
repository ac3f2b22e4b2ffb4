// Marking a message kept in a table or a constant. Every user-facing message is written in English
// and passed through i18n::translate where it is shown; a text that waits in a table until then is
// written as mark_key("...") so that scripts/check-catalog finds it and checks it against the catalog.
#pragma once

#include <string_view>

namespace pimu::i18n {

// Marks an English text as a catalog key; it is translated where shown.
[[nodiscard]] constexpr std::string_view mark_key(std::string_view text) {
    return text;
}

}  // namespace pimu::i18n
