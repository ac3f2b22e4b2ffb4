// One fuzz input through the phone line reader and the hello: the bytes arrive in pieces whose
// sizes the input's first byte chooses; every line is judged as a hello and, when it parses, as a
// later message. Shared by the libFuzzer target (bench/fuzz/phone_line_fuzz.cpp) and the bounded
// run in the unit tests (under the sanitizers with `make sanitize`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "phone_link/protocol.hpp"

namespace pimu::phone_link::fuzz {

inline void check(bool ok) {
    if (!ok)
        std::abort();
}

inline void one_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    std::size_t piece = 1 + data[0] % 97;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    server::SettingsView view{[] { return true; }, [] { return false; }, [] { return true; },
                              [] { return true; }, [] { return true; },  [] { return std::vector<std::string>{"x"}; }};
    server::LineSplitter lines;
    std::string line;
    for (std::size_t at = 0;; at += piece) {
        bool ended = at >= bytes.size();
        if (!ended)
            lines.feed(bytes.substr(at, piece));
        server::LineStatus status;
        while ((status = lines.next(line, ended)) == server::LineStatus::Line) {
            check(!line.empty() && line.size() <= server::max_line && line.find('\n') == std::string::npos);
            auto hello = server::check_hello(line, "abcdefghijklmnop");
            check(!hello.correct || hello.is_hello);
            if (hello.is_hello) {
                auto granted = server::grant_caps(hello.message, view, true);
                check(server::welcome_message("Desk", granted).size() < 400);
            }
            if (auto message = json::parse(line); message && message->is_object()) {
                if (auto picks = message->find("picks"); picks != message->end())
                    (void)server::parse_picks(*picks);
                (void)server::parse_diff_request(*message);
            }
        }
        check(lines.pending() <= server::max_line_scan + piece);
        if (ended || status == server::LineStatus::TooLong)
            return;
    }
}

}  // namespace pimu::phone_link::fuzz
