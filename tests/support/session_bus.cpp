#include "support/session_bus.hpp"

#include "support/wait.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace pimu::test {

SessionBus::SessionBus() {
    // The accessibility bus launcher names its socket after XDG_RUNTIME_DIR (else ~/.cache) and
    // the display; with a shared HOME and no display of its own, every test's launcher would use
    // the same socket, and one test ending would take another's accessibility bus away.
    char runtime[] = "/tmp/pimu-bus-XXXXXX";
    if (!::mkdtemp(runtime))
        return;
    m_runtime = runtime;
    std::string command =
        "XDG_RUNTIME_DIR=" + m_runtime.string() + " dbus-daemon --session --fork --print-address=1 --print-pid=1";
    FILE* p = ::popen(command.c_str(), "r");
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

bool SessionBus::end() {
    if (m_pid <= 0)
        return false;
    ::kill(m_pid, SIGKILL);
    // The daemon left its parent when it forked: it is nobody's child of ours to wait for.
    const bool gone = wait_until([&] { return ::kill(m_pid, 0) != 0; }, std::chrono::seconds(30));
    m_pid = -1;
    return gone;
}

SessionBus::~SessionBus() {
    if (m_pid > 0)
        ::kill(m_pid, SIGTERM);
    std::error_code ec;
    if (!m_runtime.empty())
        std::filesystem::remove_all(m_runtime, ec);
}

}  // namespace pimu::test
