// A private D-Bus session bus for one test, with nothing else on it (no tray host): a
// dbus-daemon of the test's own, ended with the fixture. The services it starts (the
// accessibility bus among them) keep their sockets in a runtime folder of this bus alone, so
// tests running side by side never reach each other's services.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace pimu::test {

class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The bus address for DBUS_SESSION_BUS_ADDRESS; empty when the daemon did not start.
    [[nodiscard]] const std::string& address() const { return m_address; }
    // Ends the bus now, as a session's bus goes away under the programs connected to it; true once
    // the daemon is gone.
    bool end();

private:
    std::string m_address;
    std::filesystem::path m_runtime;
    pid_t m_pid = -1;
};

}  // namespace pimu::test
