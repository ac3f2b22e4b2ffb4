// A Node phone (phone.mjs) driven through its standard input and output, for the tests that
// speak the line protocol to the real listener.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/program.hpp"

namespace pimu::phone_link {

inline constexpr std::chrono::seconds k_phone_limit{60};

class NodePhone {
public:
    NodePhone(std::uint16_t port, const std::string& fp)
        : m_program({"node", std::string(PIMU_SOURCE_DIR) + "/tests/phone_link/phone.mjs", std::to_string(port), fp},
                    test::Program::Options{.piped = true}) {}

    void send(const std::string& line) {
        std::string data = line + "\n";
        ASSERT_EQ(::write(m_program.in(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // The next line the phone prints, or "" when none came within the limit.
    std::string next(std::chrono::milliseconds limit = k_phone_limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_program.out(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[65536];
            ssize_t n = ::read(m_program.out(), chunk, sizeof chunk);
            if (n <= 0)
                return "";
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    test::Program m_program;
    std::string m_buffer;
};

}  // namespace pimu::phone_link
