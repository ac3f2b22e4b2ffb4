// libFuzzer target over the command guard: any bytes as a command and as a script, through the
// shell reading and every rule. Built and run by `make fuzz` (clang, AddressSanitizer and
// UndefinedBehaviorSanitizer); a crash, a sanitizer finding or a hang fails the run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/guard.hpp"
#include "agent/shell_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const pimu::agent::GuardPlaces places{"/home/ann", "/home/ann/.local/share/Pimu"};
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)pimu::agent::check_command_safety(text, places);
    (void)pimu::agent::check_script_safety(text, places);
    auto reading = pimu::agent::read_for_guard(text, places);
    // Every substitution a word points at is a command that was read.
    for (const auto& c : reading.commands)
        for (const auto& w : c.words)
            for (auto n : w.nested)
                if (n >= reading.commands.size())
                    __builtin_trap();
    return 0;
}
