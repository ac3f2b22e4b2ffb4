// Scripted stand-ins for the command-line tools the chat and the plan usage start: a script from
// tests/fixtures/cli copied into a bin folder of the temporary HOME under the tool's name, that
// folder alone (with the system's) on PATH, and a folder where the script records what it saw.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/env_scope.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

namespace pimu::test {

class FakeCli {
public:
    // `script` is a file name in tests/fixtures/cli; the copy is called `name`.
    FakeCli(const TempHome& home, const std::string& name, const std::string& script)
        : m_bin(home.path() / "bin"), m_dir(home.path() / "fake") {
        std::filesystem::create_directories(m_bin);
        std::filesystem::create_directories(m_dir);
        m_program = m_bin / name;
        std::filesystem::copy_file(std::filesystem::path(pimu::test::source_dir()) / "tests/fixtures/cli" / script,
                                   m_program, std::filesystem::copy_options::overwrite_existing);
        ::chmod(m_program.c_str(), 0755);
        m_env.set("PATH", m_bin.string() + ":/usr/local/bin:/usr/bin:/bin");
        m_env.set("PIMU_FAKE_DIR", m_dir.string());
    }

    void scenario(const nlohmann::json& steps) const { write_text(m_dir / "scenario.json", steps.dump()); }

    // The JSON lines the script recorded in `file` (starts.jsonl, stdin.jsonl).
    [[nodiscard]] std::vector<nlohmann::json> records(const std::string& file) const {
        std::vector<nlohmann::json> out;
        std::istringstream in(read_text(m_dir / file));
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                out.push_back(nlohmann::json::parse(line));
        return out;
    }
    [[nodiscard]] std::string file(const std::string& name) const { return read_text(m_dir / name); }

    [[nodiscard]] const std::filesystem::path& program() const { return m_program; }
    [[nodiscard]] const std::filesystem::path& bin() const { return m_bin; }
    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }

private:
    std::filesystem::path m_bin, m_dir, m_program;
    EnvScope m_env;
};

}  // namespace pimu::test
