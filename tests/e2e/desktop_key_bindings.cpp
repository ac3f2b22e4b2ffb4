// Adds the shortcuts to GNOME's custom key bindings as the Shortcuts page's button does, for the
// end-to-end tests, run inside the desktop's session (its settings are that session's).
// Usage: pimu_desktop_key_bindings add <command> <action>=<keys>...   (keys as the settings write them)
//        pimu_desktop_key_bindings remove
// Prints "added <n>" or "removed" once the settings are written; exits 1 with the reason otherwise.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pages/shortcuts.hpp"
#include "platform/linux/gnome_key_bindings.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    };
    auto desktop = pimu::platform::gnome::GnomeKeyBindings::open();
    if (!desktop)
        return fail(desktop.error());
    if (args.size() == 1 && args[0] == "remove") {
        if (auto r = (*desktop)->remove(); !r)
            return fail(r.error());
        std::printf("removed\n");
        return 0;
    }
    if (args.size() < 3 || args[0] != "add")
        return fail("usage: pimu_desktop_key_bindings add <command> <action>=<keys>... | remove");
    std::vector<std::pair<std::string, pimu::platform::Hotkey>> combinations;
    for (auto arg : std::span(args).subspan(2)) {
        auto equals = arg.find('=');
        auto keys = pimu::shortcuts::parse_keys(arg.substr(equals + 1));
        if (equals == std::string_view::npos || !keys)
            return fail("not <action>=<keys>: " + std::string(arg));
        combinations.emplace_back(std::string(arg.substr(0, equals)), *keys);
    }
    if (auto r = (*desktop)->replace(pimu::shortcuts::gnome_key_bindings(combinations, args[1])); !r)
        return fail(r.error());
    std::printf("added %zu\n", combinations.size());
    return 0;
}
