#include "support/session_bus.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace pimu::test {

SessionBus::SessionBus() {
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char line[512];
    if (p && std::fgets(line, sizeof line, p))
        m_address = line;
    if (p && std::fgets(line, sizeof line, p))
        m_pid = std::atoi(line);
    if (p)
        ::pclose(p);
    while (!m_address.empty() && m_address.back() == '\n')
        m_address.pop_back();
}

SessionBus::~SessionBus() {
    if (m_pid > 0)
        ::kill(m_pid, SIGTERM);
}

}  // namespace pimu::test
