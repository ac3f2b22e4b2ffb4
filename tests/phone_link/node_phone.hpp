// A Node phone (phone.mjs) driven through its standard input and output, for the tests that
// speak the line protocol to the real listener.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/child_lines.hpp"
#include "support/program.hpp"
#include "support/tree_paths.hpp"

namespace pimu::phone_link {

inline constexpr std::chrono::seconds k_phone_limit{60};

class NodePhone {
public:
    NodePhone(std::uint16_t port, const std::string& fp)
        : m_program(
              {"node", std::string(pimu::test::source_dir()) + "/tests/phone_link/phone.mjs", std::to_string(port), fp},
              test::Program::Options{.piped = true}) {}

    void send(const std::string& line) {
        std::string data = line + "\n";
        ASSERT_EQ(::write(m_program.in(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // The next line the phone prints, or "" when none came within the limit.
    std::string next(std::chrono::milliseconds limit = k_phone_limit) { return m_lines.next(limit).value_or(""); }

private:
    test::Program m_program;
    test::ChildLines m_lines{m_program.out()};
};

}  // namespace pimu::phone_link
