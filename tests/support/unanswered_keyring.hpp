// GNOME Keyring on the test's session bus (DBUS_SESSION_BUS_ADDRESS must point at it) whose
// password prompts nobody answers: the system prompter is a python3-dbusmock stand-in that takes
// each prompt and never answers it. Its keyrings live in the current (temporary) HOME. Children of
// the test, ended with the object.
#pragma once

#include <optional>
#include <string>

#include "support/program.hpp"

namespace pimu::test {

class UnansweredKeyring {
public:
    enum class State {
        // No keyring at all: storing a key would ask for the password of a new one.
        NoDefault,
        // A login keyring holding `stored_name`, locked: reading it asks for its password.
        Locked,
    };
    static constexpr const char* stored_name = "github-token";

    // The tools it needs; the first one missing, or empty.
    [[nodiscard]] static std::string missing_tool();

    explicit UnansweredKeyring(State state);
    UnansweredKeyring(const UnansweredKeyring&) = delete;
    UnansweredKeyring& operator=(const UnansweredKeyring&) = delete;

    // Empty once everything is up, else what did not come up.
    [[nodiscard]] const std::string& error() const { return m_error; }
    // How many password prompts were opened.
    [[nodiscard]] int prompts_opened() const;
    // Unlocks the login keyring without a prompt, as the user would at the desktop's own unlock
    // while a prompt of ours is still up. Empty once done, else what failed.
    [[nodiscard]] std::string unlock() const;

private:
    std::string m_log;
    std::optional<Program> m_prompter, m_daemon;
    std::string m_error;
};

}  // namespace pimu::test
