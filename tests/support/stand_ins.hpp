// Stand-in programs for a test's PATH that record how they were called.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace pimu::test {

// A folder of stand-in programs that record each call's arguments, one file per call, the
// arguments separated by NUL bytes and the program's own name first.
class StandIns {
public:
    explicit StandIns(const std::filesystem::path& root) : m_bin(root / "standin-bin"), m_log(root / "standin-log") {
        std::filesystem::create_directories(m_bin);
        std::filesystem::create_directories(m_log);
    }
    void add(const std::string& name) {
        auto path = m_bin / name;
        write_text(path, "#!/bin/sh\n{ printf '%s\\0' '" + name +
                             "'; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > '" + (m_log / name).string() +
                             ".'$$.tmp && /bin/mv '" + (m_log / name).string() + ".'$$.tmp '" +
                             (m_log / name).string() + ".'$$\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
    }
    [[nodiscard]] const std::filesystem::path& bin() const { return m_bin; }

    // Every finished call as its argument vector.
    [[nodiscard]] std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& entry : std::filesystem::directory_iterator(m_log)) {
            if (entry.path().extension() == ".tmp")
                continue;
            auto text = read_text(entry.path());
            std::vector<std::string> argv;
            std::size_t start = 0;
            for (std::size_t i = 0; i < text.size(); ++i)
                if (text[i] == '\0') {
                    argv.push_back(text.substr(start, i - start));
                    start = i + 1;
                }
            out.push_back(std::move(argv));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Waits until `n` calls have finished, then answers them.
    std::vector<std::vector<std::string>> wait_calls(std::size_t n) const {
        wait_until([&] { return calls().size() >= n; }, std::chrono::seconds(10));
        return calls();
    }
    void clear() {
        std::filesystem::remove_all(m_log);
        std::filesystem::create_directories(m_log);
    }

private:
    std::filesystem::path m_bin, m_log;
};

}  // namespace pimu::test
