#include "support/wayland_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace pimu::test {

namespace {

namespace fs = std::filesystem;

// A busy two-processor machine may take many seconds to bring a compositor up.
constexpr std::chrono::seconds start_limit{90};
// The user sway runs as: "nobody", which owns nothing and needs no account made for it.
constexpr uid_t sway_user = 65534;

fs::path make_dir() {
    char name[] = "/tmp/pimu-wl-XXXXXX";
    if (!::mkdtemp(name))
        throw std::runtime_error("no folder for the Wayland session");
    return name;
}

// KEY=VALUE lines, as `env` prints them.
std::map<std::string, std::string> read_env(const fs::path& file) {
    std::map<std::string, std::string> found;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (auto at = line.find('='); at != std::string::npos)
            found[line.substr(0, at)] = line.substr(at + 1);
    return found;
}

// Waits for the file a program of the session writes its environment to (written to a temporary
// name and moved, so a file that exists is whole).
std::map<std::string, std::string> wait_env(const fs::path& file, Program& compositor) {
    if (!wait_until([&] { return fs::exists(file) || !compositor.running(); }, start_limit) || !fs::exists(file))
        return {};
    return read_env(file);
}

// A TCP port on 127.0.0.1 that nothing listens on now.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    if (port == 0)
        throw std::runtime_error("no free port for wayvnc");
    return port;
}

// Debian's kwin_wayland carries a file capability (to raise its own priority), and a sandbox that
// forbids gaining capabilities refuses to run it at all. A copy carries none and runs as any
// program; it keeps its name, since kwin takes its own Qt platform plugin only in a program of
// that name. Copied into `dir`; empty when there is no kwin_wayland to copy.
fs::path copy_kwin(const fs::path& dir) {
    std::string found = run_tool({"sh", "-c", "command -v kwin_wayland"});
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r'))
        found.pop_back();
    std::error_code ec;
    auto copy = dir / "kwin_wayland";
    if (found.empty() || !fs::copy_file(found, copy, fs::copy_options::overwrite_existing, ec) || ec)
        return {};
    return copy;
}

// KWin lets a program use its fake input and its screenshots when the program's desktop file asks
// for them, as KDE's own tools do: the file is the user's, found by the program's path.
fs::path kwin_hands() {
    return fs::weakly_canonical(fs::path(binary_dir()) / "tests" / "pimu_kwin_hands");
}

void trust_kwin_hands(const fs::path& home) {
    auto hands = kwin_hands();
    auto applications = home / ".local" / "share" / "applications";
    fs::create_directories(applications);
    std::ofstream(applications / "pimu-kwin-hands.desktop")
        << "[Desktop Entry]\nType=Application\nName=Pimu's test hands\nNoDisplay=true\n"
        << "Exec=" << hands.string() << "\n"
        << "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"
        << "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
}

std::string env_writer(const fs::path& dir) {
    auto file = (dir / "session.env").string();
    return "env > " + shell_quoted(file + ".part") + " && mv " + shell_quoted(file + ".part") + " " +
           shell_quoted(file);
}

}  // namespace

std::string_view WaylandSession::name(Desktop desktop) {
    switch (desktop) {
        case Desktop::sway:
            return "sway";
        case Desktop::gnome:
            return "GNOME";
        case Desktop::kde:
            return "KDE";
    }
    return "?";
}

std::string WaylandSession::unavailable(Desktop desktop) {
    const char* program = desktop == Desktop::sway    ? "sway"
                          : desktop == Desktop::gnome ? "gnome-shell"
                                                      : "kwin_wayland";
    if (!on_path(program))
        return std::string(program) + " is not installed (scripts/install-deps installs it)";
    if (!on_path("Xwayland"))
        return "Xwayland is not installed (scripts/install-deps installs it)";
    if (desktop == Desktop::sway && !on_path("wayvnc"))
        return "wayvnc is not installed (scripts/install-deps installs it): the headless sway needs its virtual "
               "pointer";
    if (desktop == Desktop::sway && !on_path("setpriv"))
        return "setpriv is not installed: sway refuses to run as root";
    if (desktop == Desktop::kde) {
        int status = -1;
        std::string why;
        auto dir = make_dir();
        try {
            auto kwin = copy_kwin(dir);
            if (kwin.empty())
                why = "kwin_wayland could not be copied";
            else
                (void)run_tool({kwin.string(), "--version"}, &status);
        } catch (const std::exception& e) {
            why = e.what();
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (!why.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "kwin_wayland cannot be run here, not even a copy without its file capability (" +
                   (why.empty() ? "status " + std::to_string(status) : why) + ")";
    }
    return {};
}

WaylandSession::WaylandSession(Desktop desktop, fs::path home)
    : m_desktop(desktop), m_home(std::move(home)), m_dir(make_dir()) {
    try {
        switch (desktop) {
            case Desktop::sway:
                start_sway();
                break;
            case Desktop::gnome:
                start_gnome();
                break;
            case Desktop::kde:
                start_kde();
                break;
        }
        wait_for_x();
    } catch (...) {
        while (!m_children.empty())
            m_children.pop_back();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        throw;
    }
}

WaylandSession::~WaylandSession() {
    while (!m_children.empty())
        m_children.pop_back();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}

std::string WaylandSession::value(std::string_view key) const {
    for (const auto& [k, v] : m_env)
        if (k == key)
            return v;
    return {};
}

std::vector<std::string> WaylandSession::command(const std::vector<std::string>& argv, const Env& extra) const {
    std::vector<std::string> line{"env", "HOME=" + m_home.string()};
    for (const auto& [k, v] : m_env)
        line.push_back(k + "=" + v);
    for (const auto& [k, v] : extra)
        line.push_back(k + "=" + v);
    if (m_user != 0) {
        auto id = std::to_string(m_user);
        line.insert(line.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

std::string WaylandSession::run(const std::vector<std::string>& argv, int* status) const {
    return run_tool(command(argv), status);
}

Program WaylandSession::start(const std::vector<std::string>& argv, const fs::path& output, const Env& extra) const {
    return Program(command(argv, extra), output);
}

std::string WaylandSession::log() const {
    return read_text(m_dir / "compositor.log");
}

void WaylandSession::start_bus(const char* kind, const std::string& name) {
    auto socket = m_dir / name;
    m_children.push_back(
        start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()},
              m_dir / (name + ".log")));
    if (!wait_until([&] { return fs::exists(socket); }, start_limit))
        throw std::runtime_error(std::string("the ") + kind + " bus did not start");
    m_env.emplace_back(kind == std::string_view("system") ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS",
                       "unix:path=" + socket.string());
}

void WaylandSession::start_sway() {
    // sway refuses to run as root: it runs as an unprivileged user, who owns the session's runtime
    // folder and its home folder, and so do the programs of the session.
    m_user = sway_user;
    std::error_code ec;
    bool handed = ::chown(m_dir.c_str(), sway_user, sway_user) == 0 && ::chmod(m_dir.c_str(), 0700) == 0 &&
                  ::chown(m_home.c_str(), sway_user, sway_user) == 0;
    for (auto it = fs::recursive_directory_iterator(m_home, ec); handed && it != fs::recursive_directory_iterator();
         it.increment(ec))
        handed = ::lchown(it->path().c_str(), sway_user, sway_user) == 0;
    if (!handed || ec)
        throw std::runtime_error("cannot hand the session's folders to sway's user");
    auto config = m_dir / "config";
    std::ofstream(config) << "output HEADLESS-1 mode 1920x1080 position 0 0\n"
                          << "xwayland enable\n"
                          // Windows without title bars, so that a window's content starts where it does.
                          << "default_border none\n"
                          << "exec " << env_writer(m_dir) << "\n";
    // The session bus first: sway hands its address to what it starts (the key bindings' commands).
    m_env.emplace_back("XDG_RUNTIME_DIR", m_dir.string());
    start_bus("session", "bus");
    m_children.push_back(start({"sway", "--config", config.string()}, m_dir / "compositor.log",
                               {{"WLR_BACKENDS", "headless"},
                                {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                {"WLR_RENDERER", "pixman"},
                                {"WAYLAND_DISPLAY", ""},
                                {"DISPLAY", ""}}));
    auto found = wait_env(m_dir / "session.env", m_children.back());
    if (found["WAYLAND_DISPLAY"].empty() || found["DISPLAY"].empty())
        throw std::runtime_error("sway did not start: " + log());
    m_env.insert(m_env.end(), {{"WAYLAND_DISPLAY", found["WAYLAND_DISPLAY"]},
                               {"DISPLAY", found["DISPLAY"]},
                               {"SWAYSOCK", found["SWAYSOCK"]},
                               {"XDG_SESSION_TYPE", "wayland"},
                               {"XDG_CURRENT_DESKTOP", "sway"}});
    // The headless backend has no input devices, and a seat without a pointer gives its clients
    // none: wayvnc's virtual pointer and keyboard are the seat's devices.
    m_vnc_port = free_port();
    m_children.push_back(start({"wayvnc", "127.0.0.1", std::to_string(m_vnc_port)}, m_dir / "wayvnc.log"));
    std::string seats;
    if (!wait_until(
            [&] {
                seats = run({"swaymsg", "-t", "get_seats"});
                return seats.find("\"capabilities\": 3") != std::string::npos;
            },
            start_limit))
        throw std::runtime_error("sway's seat has no pointer: " + seats + read_text(m_dir / "wayvnc.log"));
}

void WaylandSession::start_gnome() {
    ::chmod(m_dir.c_str(), 0700);
    // gnome-shell asks the system bus for logind, accounts and the like: a private one answers
    // (without those services), so nothing reaches the machine's own.
    m_env.emplace_back("XDG_RUNTIME_DIR", m_dir.string());
    start_bus("system", "system_bus");
    start_bus("session", "bus");
    m_env.insert(m_env.end(), {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"}});
    m_children.push_back(
        start({"gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1920x1080"}, m_dir / "compositor.log"));
    std::smatch wayland, x;
    std::string text;
    wait_until(
        [&] {
            text = log();
            return !m_children.back().running() ||
                   (std::regex_search(text, wayland, std::regex("Using Wayland display name '([^']+)'")) &&
                    std::regex_search(text, x, std::regex("Using public X11 display (:[0-9]+)")));
        },
        start_limit);
    if (wayland.empty() || x.empty())
        throw std::runtime_error("gnome-shell did not start: " + text);
    m_env.insert(m_env.end(), {{"WAYLAND_DISPLAY", wayland[1].str()}, {"DISPLAY", x[1].str()}});
    // mutter's XWayland lets in only the clients that hold the cookie it keeps in the runtime folder.
    for (const auto& entry : fs::directory_iterator(m_dir))
        if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth."))
            m_env.emplace_back("XAUTHORITY", entry.path().string());
}

void WaylandSession::start_kde() {
    ::chmod(m_dir.c_str(), 0700);
    trust_kwin_hands(m_home);
    m_env.emplace_back("XDG_RUNTIME_DIR", m_dir.string());
    // A KDE program that crashes (the portal's KDE backend does, now and then, on a busy machine)
    // just ends: KDE's crash dialog would take the keyboard from the window under test, and it
    // looks up bugs.kde.org. Set before the bus, whose services inherit it.
    m_env.emplace_back("KDE_DEBUG", "1");
    start_bus("session", "bus");
    // OpenGL on Mesa's software renderer, which kwin takes only when asked ("O2"): its screenshot
    // service (and the screenshot portal on it) needs it.
    m_env.insert(m_env.end(),
                 {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}, {"KWIN_COMPOSE", "O2"}});
    // A maximized window without title bar, so that its content starts at the screen's top as on
    // a tiling desktop.
    fs::create_directories(m_home / ".config");
    std::ofstream(m_home / ".config" / "kwinrc") << "[Windows]\nBorderlessMaximizedWindows=true\n";
    // The program kwin starts once it and XWayland are up tells the session's environment.
    auto started = m_dir / "started";
    std::ofstream(started) << "#!/bin/sh\n" << env_writer(m_dir) << "\n";
    fs::permissions(started, fs::perms::owner_all);
    auto kwin = copy_kwin(m_dir);
    if (kwin.empty())
        throw std::runtime_error("kwin_wayland could not be copied");
    m_children.push_back(start({kwin.string(), "--virtual", "--width", "1920", "--height", "1080", "--xwayland",
                                "--no-lockscreen", "--socket", "wayland-pimu", started.string()},
                               m_dir / "compositor.log"));
    auto found = wait_env(m_dir / "session.env", m_children.back());
    if (found["WAYLAND_DISPLAY"].empty() || found["DISPLAY"].empty())
        throw std::runtime_error("kwin_wayland did not start: " + log());
    m_env.insert(m_env.end(), {{"WAYLAND_DISPLAY", found["WAYLAND_DISPLAY"]}, {"DISPLAY", found["DISPLAY"]}});
    // As Plasma's start-up does: the services the bus starts (the portal and its KDE backend) learn
    // the desktop and its displays.
    int status = -1;
    auto said = run(
        {"dbus-update-activation-environment", "WAYLAND_DISPLAY", "DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"},
        &status);
    if (status != 0)
        throw std::runtime_error("the session bus did not take the desktop's environment: " + said);
    // The virtual backend has no input devices, and a seat without a pointer and a keyboard gives
    // its clients none: a fake-input device held for the session is the seat's own (tests move
    // and press it through further pimu_kwin_hands commands).
    if (auto hands = kwin_hands(); fs::exists(hands)) {
        auto said = m_dir / "hands.out";
        m_children.push_back(start({hands.string(), "hold"}, said));
        if (!wait_until(
                [&] { return read_text(said).find("holding") != std::string::npos || !m_children.back().running(); },
                start_limit) ||
            !m_children.back().running())
            throw std::runtime_error("KWin's seat has no pointer: " + read_text(said));
    }
}

void WaylandSession::wait_for_x() {
    // XWayland may start only for its first client: the first answer waits for it.
    int status = -1;
    wait_until(
        [&] {
            (void)run({"xprop", "-root", "_NET_SUPPORTED"}, &status);
            return status == 0;
        },
        start_limit);
    if (status != 0)
        throw std::runtime_error(std::string(name(m_desktop)) + "'s XWayland did not answer: " + log());
}

}  // namespace pimu::test
