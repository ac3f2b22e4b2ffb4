#include "support/x_session.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace pimu::test {

namespace {

// A busy two-processor machine may take many seconds to bring a server up.
constexpr std::chrono::seconds start_limit{60};

// The window's name as the text property `property` holds it; empty when it has none or is gone.
std::string name_in(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
    auto* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    std::string name;
    if (reply && reply->format == 8)
        name.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return name;
}

// The windows below a window whose name matches, depth first in stacking order from the bottom. A
// window destroyed meanwhile answers with an error, which the walk passes over.
struct NameSearch {
    xcb_connection_t* c;
    xcb_atom_t net_wm_name;
    std::regex name;
    bool visible;
    std::vector<std::string> found;

    bool viewable(xcb_window_t w) {
        auto* seen = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        bool viewable = seen && seen->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(seen);
        return viewable;
    }

    void walk(xcb_window_t w) {
        if (visible && !viewable(w))
            return;
        if (std::regex_search(name_in(c, w, XCB_ATOM_WM_NAME), name) ||
            std::regex_search(name_in(c, w, net_wm_name), name))
            found.push_back(std::to_string(w));
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (!tree)
            return;
        std::vector<xcb_window_t> children(xcb_query_tree_children(tree),
                                           xcb_query_tree_children(tree) + xcb_query_tree_children_length(tree));
        std::free(tree);
        for (auto child : children)
            walk(child);
    }
};

}  // namespace

bool XSession::installed() {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (::access((std::string(dir) + "Xvfb").c_str(), X_OK) == 0)
            return true;
    return false;
}

XSession::XSession() : XSession(Options{}) {}

XSession::XSession(Options options) {
    if (const char* old = std::getenv("DISPLAY"))
        m_old_display = old;
    // Xvfb picks a free display number and writes it to the descriptor it is given. GLX is left
    // out unless asked for: it costs a second at every start and the web views draw without it
    // (unaccelerated, as on a desktop without GL). Without -noreset the server resets whenever its
    // last client leaves and refuses connections meanwhile: a probe that ends before the window
    // manager has connected would turn the window manager away.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    auto screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    try {
        m_children.emplace_back(
            std::vector<std::string>{"Xvfb", "-displayfd", "9", "-noreset", "-screen", "0", screen, "-nolisten", "tcp",
                                     "+extension", "RANDR", options.gl ? "+extension" : "-extension", "GLX"},
            Program::Options{.descriptor = fds[1]});
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);

    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto limit = std::chrono::steady_clock::now() + start_limit;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit &&
           ::poll(&p, 1, 1000) >= 0) {
        if (!(p.revents & (POLLIN | POLLHUP)))
            continue;
        char buf[32];
        auto n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos)
        throw std::runtime_error("Xvfb did not start");
    m_display = ":" + number.substr(0, number.find('\n'));
    ::setenv("DISPLAY", m_display.c_str(), 1);
    // No accessibility bus in a test session; GTK would only warn about it.
    ::setenv("NO_AT_BRIDGE", "1", 1);

    if (options.window_manager)
        start_window_manager();
}

// openbox is given one second chance when it exits before it has taken the screen; its own words
// end up in the failure otherwise, so a window manager that cannot start says why.
void XSession::start_window_manager() {
    auto log = std::filesystem::temp_directory_path() / ("pimu-openbox-" + m_display.substr(1) + ".log");
    std::string why;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::filesystem::remove(log);
        m_children.emplace_back(std::vector<std::string>{"openbox", "--sm-disable"}, log);
        auto& wm = m_children.back();
        bool ready = wait_until(
            [&] {
                return !wm.running() ||
                       run_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
            },
            start_limit);
        // openbox announces itself before it has set its workspaces and entered its loop, and a
        // window mapped in between is never managed (it stays off the screen): a round trip waits
        // for the loop. On a loaded machine the round trip itself can outlast its limit; the
        // window manager is running, so the session goes on and the tests' own waits decide.
        if (ready && wm.running()) {
            (void)window_manager_round_trip();
            std::filesystem::remove(log);
            m_window_manager = wm.pid();
            return;
        }
        auto code = wm.wait(std::chrono::milliseconds(0));
        why = code ? "openbox exited with " + std::to_string(*code) : std::string("openbox did not take the screen");
        std::ifstream in(log);
        why += ": " + std::string(std::istreambuf_iterator<char>(in), {});
        m_children.pop_back();
        if (!code)
            break;
    }
    std::filesystem::remove(log);
    throw std::runtime_error("the window manager did not start (" + why + ")");
}

XSession::Pause::Pause(pid_t pid) : m_pid(pid) {
    if (m_pid > 0)
        ::kill(m_pid, SIGSTOP);
}

XSession::Pause::~Pause() {
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

XSession::~XSession() {
    while (!m_children.empty())
        m_children.pop_back();
    if (m_old_display)
        ::setenv("DISPLAY", m_old_display->c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

bool window_manager_round_trip() {
    auto count = [] {
        auto text = run_tool({"xprop", "-root", "_NET_NUMBER_OF_DESKTOPS"});
        auto at = text.find("= ");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 2);
    };
    // openbox takes the screen before it sets its workspaces: a round trip right after its start
    // waits for them first.
    int before = -1;
    if (!wait_until([&] { return (before = count()) > 0; }, start_limit))
        return false;
    // A request that comes while openbox is still starting may be lost (on a busy machine, about
    // one start in twenty waited out the whole limit for it): it is made again until it shows.
    auto make = [&](int desktops) {
        auto asked = std::chrono::steady_clock::time_point{};
        return wait_until(
            [&] {
                if (count() == desktops)
                    return true;
                if (std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(500)) {
                    run_tool({"wmctrl", "-n", std::to_string(desktops)});
                    asked = std::chrono::steady_clock::now();
                }
                return false;
            },
            start_limit);
    };
    return make(before + 1) && make(before);
}

std::ostream& operator<<(std::ostream& out, const Frame& f) {
    return out << f.width << "x" << f.height << "+" << f.x << "+" << f.y;
}

std::ostream& operator<<(std::ostream& out, const std::optional<Frame>& f) {
    return f ? out << *f : out << "no frame";
}

namespace {

std::optional<Frame> read_frame(const std::string& id) {
    auto text = run_tool({"xwininfo", "-id", id});
    auto field = [&](const char* name) -> std::optional<int> {
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(std::string(name) + R"(:\s+(-?\d+))")))
            return std::nullopt;
        return std::stoi(m[1]);
    };
    auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
    auto w = field("Width"), h = field("Height");
    if (!x || !y || !w || !h)
        return std::nullopt;
    return Frame{*x, *y, *w, *h};
}

}  // namespace

std::optional<Frame> frame_of(const std::string& id) {
    // xwininfo asks for the size and the place in two requests, and the window may move between
    // them (the old size at the new place): a frame counts once two readings agree.
    auto frame = read_frame(id);
    for (int tries = 0; tries < 10; ++tries) {
        auto again = read_frame(id);
        if (again == frame)
            break;
        frame = again;
    }
    return frame;
}

std::vector<std::string> windows_named(const std::string& name, bool visible) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return {};
    }
    const char net_wm_name[] = "_NET_WM_NAME";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof net_wm_name - 1, net_wm_name), nullptr);
    NameSearch search{
        c, atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE), std::regex(name, std::regex::icase), visible, {}};
    std::free(atom);
    search.walk(xcb_setup_roots_iterator(xcb_get_setup(c)).data->root);
    xcb_disconnect(c);
    return std::move(search.found);
}

std::string visible_window(const std::string& name, std::chrono::milliseconds limit) {
    std::string id;
    wait_until(
        [&] {
            auto found = windows_named(name);
            id = found.empty() ? "" : found.front();
            return !id.empty();
        },
        limit);
    return id;
}

}  // namespace pimu::test
