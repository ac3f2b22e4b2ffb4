// A private, short temporary HOME for one test: socket paths are limited to 107 bytes, so it
// lives directly under /tmp. HOME and XDG_DATA_HOME point into it while the fixture lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pimu::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // The program's data folder inside this HOME.
    [[nodiscard]] std::filesystem::path data() const;

private:
    std::filesystem::path m_path;
    std::optional<std::string> m_old_home, m_old_xdg;
};

// Writes a file (creating folders), for fixtures.
void write_text(const std::filesystem::path& path, const std::string& text);
// Reads a whole file; empty when missing.
std::string read_text(const std::filesystem::path& path);

}  // namespace pimu::test
