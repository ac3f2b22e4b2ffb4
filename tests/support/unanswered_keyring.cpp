#include "support/unanswered_keyring.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pimu::test {

namespace {

const char* const python = "/usr/bin/python3";  // Debian's, which has dbusmock
const char* const password = "keyring-password";

bool name_owned(const std::string& name) {
    // Output without "boolean true", such as an error message, counts as not owned, so callers can
    // simply poll.
    auto out = run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    return out.find("boolean true") != std::string::npos;
}

int count(const std::string& text, const std::string& word) {
    int n = 0;
    // The search resumes behind each match, so matches never overlap. An empty word would match at
    // the same place forever.
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++n;
    return n;
}

}  // namespace

std::string UnansweredKeyring::missing_tool() {
    for (const char* tool : {"dbus-send", "gnome-keyring-daemon", "secret-tool"})
        if (!on_path(tool))
            return tool;
    // dbusmock is a Python module and not a program on PATH, so its folder is looked for instead.
    if (!fs::exists("/usr/lib/python3/dist-packages/dbusmock"))
        return "python3-dbusmock";
    return {};
}

UnansweredKeyring::UnansweredKeyring(State state) {
    const char* home = std::getenv("HOME");
    if (!home || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        m_error = "no HOME or session bus for the keyring";
        return;
    }
    m_log = (fs::path(home) / "prompter.log").string();
    // With -u Python does not buffer its output, so a prompt shows up in the log while the
    // prompter is still running.
    m_prompter.emplace(std::vector<std::string>{python, "-u", "-m", "dbusmock", "--session", "--template",
                                                source_dir() + "/tests/support/silent_prompter.py"},
                       fs::path(m_log));
    if (!wait_until([] { return name_owned("org.gnome.keyring.SystemPrompter"); }, 30s)) {
        m_error = "the stand-in prompter did not take its name: " + read_text(m_log);
        return;
    }
    // The daemon keeps its control socket in the runtime folder, which must be private.
    auto runtime = fs::path(home) / "keyring-run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto log = fs::path(home) / "keyring.log";
    // With a password on standard input the daemon makes the login keyring, unlocked; without
    // one there is no keyring until somebody answers a prompt.
    std::string command = "exec gnome-keyring-daemon --foreground --components=secrets";
    if (state == State::Locked)
        command = "printf " + std::string(password) +
                  " | exec gnome-keyring-daemon --foreground --unlock --components=secrets";
    m_daemon.emplace(std::vector<std::string>{"sh", "-c", command},
                     Program::Options{.output = log, .env = {{"XDG_RUNTIME_DIR", runtime.string()}}});
    if (!wait_until([] { return name_owned("org.freedesktop.secrets"); }, 30s)) {
        m_error = "gnome-keyring-daemon did not take the Secret Service's name: " + read_text(log);
        return;
    }
    // NoDefault is complete here: the daemon got no password and so made no login keyring.
    if (state != State::Locked)
        return;
    int status = 0;
    (void)run_tool({"sh", "-c",
                    std::string("printf ghp_LOCKED_AWAY | secret-tool store --label='Pimu: ") + stored_name +
                        "' xdg:schema app.pimu.Secret name " + stored_name},
                   &status);
    // The key has to be stored before the lock below, since storing into a locked keyring would
    // raise a prompt that nobody answers.
    if (status != 0) {
        m_error = "could not store a key in the login keyring";
        return;
    }
    (void)run_tool(
        {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
         "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"},
        &status);
    if (status != 0)
        m_error = "could not lock the login keyring";
}

std::string UnansweredKeyring::unlock() const {
    int status = 0;
    // The script gets the same password that the daemon read at its start.
    auto out = run_tool({python, source_dir() + "/tests/support/unlock_keyring.py", password}, &status);
    return status == 0 ? std::string() : "could not unlock the login keyring: " + out;
}

int UnansweredKeyring::prompts_opened() const {
    // If the constructor stopped before it set m_log, the text is empty and the count is 0.
    return count(read_text(m_log), "BeginPrompting");
}

}  // namespace pimu::test
