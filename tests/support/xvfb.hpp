// An Xvfb server of a test's own, on the first free display number (Xvfb picks it and reports it).
#pragma once

#include <sys/types.h>

#include <string>

namespace pimu::test {

class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    [[nodiscard]] static bool installed();
    // ":N", or empty when the server did not start.
    [[nodiscard]] const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

}  // namespace pimu::test
