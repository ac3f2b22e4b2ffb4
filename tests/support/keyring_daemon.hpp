// GNOME Keyring's Secret Service for one test: gnome-keyring-daemon on the test's own session bus
// (DBUS_SESSION_BUS_ADDRESS must point at it), with a login keyring made and unlocked from a
// password, so that nothing prompts. Its keyrings live in the current (temporary) HOME. A child of
// the test, ended with the object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/program.hpp"

namespace pimu::test {

class KeyringDaemon {
public:
    // Starts the daemon and waits until it owns the Secret Service's name on the bus.
    KeyringDaemon();
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    // True once the Secret Service answers; else why not, in error().
    [[nodiscard]] bool ready() const { return m_error.empty(); }
    [[nodiscard]] const std::string& error() const { return m_error; }

    // The secret stored under the attribute name=`name` (as the program stores its keys), when any.
    [[nodiscard]] static std::optional<std::string> lookup(const std::string& name);

private:
    std::optional<Program> m_daemon;
    std::string m_error;
};

}  // namespace pimu::test
