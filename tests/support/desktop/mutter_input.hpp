// Keys and the pointer on a GNOME session as a remote-desktop client gives them: a session of
// mutter's org.gnome.Mutter.RemoteDesktop on the session's bus, which mutter ends when its client
// goes, so the object holds one connection for its whole life. A headless session's seat has a
// keyboard only while such a session runs: the first keys after it starts may reach no window.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct _GDBusConnection;
struct _GVariant;

namespace pimu::test {

class WaylandSession;

class MutterInput {
public:
    // Opens a remote-desktop session on the bus at `bus_address`, waiting for mutter to offer it.
    // Throws with mutter's answer when it cannot.
    explicit MutterInput(const std::string& bus_address);
    ~MutterInput();
    MutterInput(const MutterInput&) = delete;
    MutterInput& operator=(const MutterInput&) = delete;

    // Presses the keys (X keysyms) in order and releases them in reverse.
    void press(const std::vector<std::uint32_t>& keysyms);
    // Moves the pointer by (dx, dy) logical pixels; mutter keeps it on the screen.
    void move_by(double dx, double dy);
    // Moves the pointer to (x, y) of a screen `width` by `height` from wherever it is: first into
    // the bottom-right corner (never through GNOME's hot corner at the top left).
    void move_to(double x, double y, double width = 1920, double height = 1080);
    // Presses or releases the left button; both.
    void button(bool pressed);
    void click();

private:
    void call(const char* method, _GVariant* args);

    _GDBusConnection* m_bus = nullptr;
    std::string m_session;
};

// A headless gnome-shell starts in its overview, which holds the keyboard and the pointer: Escape,
// as a user leaves it, pressed until the shell says the overview is closed. False when it stays
// open past `limit`.
bool leave_overview(const WaylandSession& session, MutterInput& input, std::chrono::seconds limit);

}  // namespace pimu::test
