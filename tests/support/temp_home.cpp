/*
 * Gives a test its own HOME and puts the old environment back afterwards, with helpers that read
 * and write whole files. The constructor saves both variables before it changes either. The
 * environment belongs to the whole process, so the lifetimes of two fixtures must nest.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pimu::test {

namespace {
std::optional<std::string> getenv_opt(const char* name) {
    const char* v = std::getenv(name);
    // Unset stays distinct from empty, so that restore() knows to unset the variable again.
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
        ::setenv(name, v->c_str(), 1);
    else
        ::unsetenv(name);
}
}  // namespace

TempHome::TempHome() : m_old_home(getenv_opt("HOME")), m_old_xdg(getenv_opt("XDG_DATA_HOME")) {
    char tmpl[] = "/tmp/pimu-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
    ::setenv("HOME", m_path.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
}

TempHome::~TempHome() {
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_path, ec);
    restore("HOME", m_old_home);
    restore("XDG_DATA_HOME", m_old_xdg);
}

fs::path TempHome::data() const {
    return m_path / ".local" / "share" / "Pimu";
}

void write_text(const fs::path& path, const std::string& text) {
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace pimu::test
