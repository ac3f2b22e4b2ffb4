// The relay stand-in (relay_stand_in.mjs, built on the npm `ws` package) with the phone that joins
// through it, driven through its standard input and output: the relay client's tests and the
// end-to-end tests link a phone through it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program.hpp"
#include "support/tree_paths.hpp"

namespace pimu::phone_link {

inline constexpr std::chrono::seconds k_relay_limit{60};

class RelayPeer {
public:
    // The relay for one room: the computer's access key, the room's id and key (Base64url); with
    // a certificate and key file, it speaks wss. With `whole_lines`, the phone's long lines are
    // shown whole rather than as "#long LENGTH".
    RelayPeer(const std::string& access_key, const std::string& room_id, const std::string& room_key,
              std::vector<std::string> tls = {}, bool whole_lines = false) {
        std::vector<std::string> argv{"node",
                                      std::string(pimu::test::source_dir()) + "/tests/phone_link/relay_stand_in.mjs",
                                      access_key, room_id, room_key};
        argv.insert(argv.end(), tls.begin(), tls.end());
        std::vector<std::pair<std::string, std::string>> env;
        if (whole_lines)
            env.emplace_back("WHOLE_LINES", "1");
        m_program.emplace(argv, test::Program::Options{.env = std::move(env), .piped = true});
        auto listening = next();
        EXPECT_TRUE(listening.starts_with("#listening ")) << listening;
        port = listening.starts_with("#listening ") ? static_cast<std::uint16_t>(std::stoi(listening.substr(11))) : 0;
    }
    void say(const std::string& command) {
        std::string data = command + "\n";
        ASSERT_EQ(::write(m_program->in(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    std::string next(std::chrono::milliseconds limit = k_relay_limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_program->out(), POLLIN, 0};
            if (left.count() <= 0)
                return "";
            // A child of the test that ends meanwhile may interrupt the wait: it goes on.
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return "";
            char chunk[65536];
            ssize_t n = ::read(m_program->out(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return "";
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The next line that is not a "#ping" (those come all the time) or the phone's "#phone-open".
    std::string event(std::chrono::milliseconds limit = k_relay_limit) {
        for (;;) {
            auto line = next(limit);
            if (line != "#ping" && line != "#phone-open")
                return line;
        }
    }
    // Skips lines until one starts with `prefix`; "" when none came.
    std::string until(const std::string& prefix, std::chrono::milliseconds limit = k_relay_limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            auto line = next(left);
            if (line.empty() || line.starts_with(prefix))
                return line;
        }
    }
    std::uint16_t port = 0;

private:
    std::optional<test::Program> m_program;
    std::string m_buffer;
};

}  // namespace pimu::phone_link
