// Key combinations and characters as the key symbols the Wayland desktops' input routes press.
#include <gtest/gtest.h>

#include "platform/linux/keysyms.hpp"

namespace pimu::platform::keysyms {
namespace {

using Keys = std::vector<std::uint32_t>;

// An unknown modifier, an unknown key name or an empty combination gives no keys at all, never
// just the part that was understood.
TEST(Keysyms, CombinationsAreTheModifiersThenTheKey) {
    struct Row {
        std::string combo;
        std::optional<Keys> keys;
    };
    // U65E5 lies above Latin-1, so its key is 0x1000000 + 0x65e5 = 0x10065e5, while U00E9 lies
    // within it and stays 0xe9.
    for (const auto& r : std::vector<Row>{{"ctrl+shift+t", Keys{0xffe3, 0xffe1, 't'}},
                                          {"super+Return", Keys{0xffeb, 0xff0d}},
                                          {"alt+Tab", Keys{0xffe9, 0xff09}},
                                          {"Escape", Keys{0xff1b}},
                                          {"U00E9", Keys{0xe9}},
                                          {"U65E5", Keys{0x10065e5}},
                                          {"a", Keys{'a'}},
                                          {"hyper+a", std::nullopt},
                                          {"ctrl+Nokey", std::nullopt},
                                          {"", std::nullopt}})
        EXPECT_EQ(of_combo(r.combo), r.keys) << r.combo;
}

TEST(Keysyms, CharactersOutsideLatin1AreUnicodeKeys) {
    EXPECT_EQ(of_char('A'), 0x41u);
    EXPECT_EQ(of_char(U'é'), 0xe9u);
    EXPECT_EQ(of_char(U'日'), 0x10065e5u);
    // Line feed and tab are not passed through as code points: they give the same symbols as
    // Return and Tab in the combinations above.
    EXPECT_EQ(of_char('\n'), 0xff0du);
    EXPECT_EQ(of_char('\t'), 0xff09u);
}

}  // namespace
}  // namespace pimu::platform::keysyms
