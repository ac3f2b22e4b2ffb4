// A window of the test's own that offers files to drag, as a file manager does, and a drag carried
// with the held pointer in steps that the shell's main loop sees one by one.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/gtk_shell.hpp"

namespace pimu::test {

class DragSourceWindow {
public:
    // Made on the shell's main loop, undecorated at 100,600 and 200 x 200, offering `uris` as
    // text/uri-list; placed() tells whether the window manager has placed it.
    DragSourceWindow(platform::gtk::GtkShell& shell, std::vector<std::string> uris);
    // Ends the window on the main loop.
    ~DragSourceWindow();
    DragSourceWindow(const DragSourceWindow&) = delete;
    DragSourceWindow& operator=(const DragSourceWindow&) = delete;

    [[nodiscard]] bool placed() const { return m_placed; }

private:
    platform::gtk::GtkShell& m_shell;
    void* m_window = nullptr;  // GtkWidget
    bool m_placed = false;
};

// Moves the pointer through the points with xdotool; after each step the shell's main loop has
// handled what the X server sent by then (a sync with the server, then one more turn).
void drag_through(platform::gtk::GtkShell& shell, std::initializer_list<std::pair<int, int>> points);

}  // namespace pimu::test
