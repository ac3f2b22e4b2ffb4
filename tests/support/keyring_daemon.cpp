#include "support/keyring_daemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pimu::test {

namespace {

bool secret_service_owned() {
    auto out =
        run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    return out.find("boolean true") != std::string::npos;
}

}  // namespace

KeyringDaemon::KeyringDaemon() {
    const char* home = std::getenv("HOME");
    if (!home || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        m_error = "no HOME or session bus for the keyring";
        return;
    }
    // The daemon keeps its control socket in the runtime folder, which must be private.
    auto runtime = fs::path(home) / "keyring-run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto log = fs::path(home) / "keyring.log";
    // The password comes on standard input: the daemon makes the login keyring with it, unlocked.
    m_daemon.emplace(std::vector<std::string>{"sh", "-c",
                                              "printf keyring-password | exec gnome-keyring-daemon --foreground "
                                              "--unlock --components=secrets"},
                     Program::Options{.output = log, .env = {{"XDG_RUNTIME_DIR", runtime.string()}}});
    if (!wait_until(secret_service_owned, 30s))
        m_error = "gnome-keyring-daemon did not take the Secret Service's name: " + read_text(log);
}

std::optional<std::string> KeyringDaemon::lookup(const std::string& name) {
    // No such key ends with 1 and says nothing; a keyring that does not answer ends with 1 too and
    // says why: that is no answer, not "no key" (a key being removed would count as removed).
    char errors[] = "/tmp/pimu-secret-tool-XXXXXX";
    int fd = ::mkstemp(errors);
    if (fd < 0)
        throw std::runtime_error("no file for secret-tool's errors");
    ::close(fd);
    int status = 0;
    auto out = run_tool({"sh", "-c", "exec secret-tool lookup name \"$1\" 2>\"$2\"", "sh", name, errors}, &status);
    auto said = read_text(errors);
    fs::remove(errors);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return out;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && said.empty())
        return std::nullopt;
    throw std::runtime_error("secret-tool lookup " + name + " failed: " + said);
}

}  // namespace pimu::test
