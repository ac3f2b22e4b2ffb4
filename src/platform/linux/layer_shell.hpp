// The windows that float over the desktop (the island, the pet, the agent's overlay) as layer
// surfaces of a Wayland compositor that offers wlr-layer-shell (sway and other wlroots desktops,
// KDE Plasma), through libgtk-layer-shell. Everything else stays on XWayland: the shell's default display is X11, and
// these windows alone live on a second display, the compositor's own.
//
// A layer surface sits in the overlay layer above every window, anchored to its output's top and
// left edges at the place it was given (margins), reserves no room, takes the keyboard only while
// its page asks for it, and takes the pointer only in its input region, which the shell keeps to what the page
// draws. X11 input shapes, which XWayland windows rely on, are no help there: sway and GNOME send
// the pointer to a whole XWayland window whatever its shape.
//
// Main thread only.
#pragma once

#include <memory>
#include <optional>

#include <gtk/gtk.h>

namespace pimu::platform::gtk {

class LayerShell {
public:
    // The compositor's display when WAYLAND_DISPLAY names one that offers layer surfaces; none
    // otherwise (an X11 session, GNOME), and the windows stay on XWayland.
    [[nodiscard]] static std::unique_ptr<LayerShell> open();
    ~LayerShell();
    LayerShell(const LayerShell&) = delete;
    LayerShell& operator=(const LayerShell&) = delete;

    // Makes a new, unrealised window a layer surface on the compositor's display.
    void adopt(GtkWindow* window);
    // Places the window's top-left corner at (x, y), logical points of the whole desktop (the
    // XWayland screen's coordinates, which are the compositor's layout).
    void place(GtkWindow* window, int x, int y);
    // Sends the place last given (place) to the compositor now, rather than with the window's next
    // frame, and puts a GDK_PROPERTY_NOTIFY event whose time is `mark` into the window's event
    // queue once the compositor has taken it in: the surface's pointer events queued before the mark
    // were measured from the old place, those after it from the new one. False when the window is
    // not on the screen, where the place is taken with its first frame, before any pointer event.
    static bool send_place(GtkWindow* window, guint32 mark);
    // The input region: where the pointer reaches the window (none: anywhere). Sent with the
    // window's next frame, which this asks for: a region set before the surface is mapped, or
    // never committed, would leave the whole surface taking the pointer.
    static void set_input(GtkWidget* window, const cairo_region_t* region);
    // Whether the window takes the keyboard: only while someone types in it (the chat, a card's
    // answer), since a layer surface that keeps it would keep it from every other window.
    static void set_keyboard(GtkWindow* window, bool take);
    // Whether the compositor, while a button pressed on a surface is held, tells the pointer's
    // moves from where the surface was at the press rather than from where it is (sway does: its
    // content may move under a held pointer without the pointer seeming to move over it).
    [[nodiscard]] bool holds_press_place() const { return m_holds_press_place; }
    // Whether the compositor draws a surface that enters a layer under those already there (sway
    // does), where a window shown later must come above the others, as the agent's overlay over
    // the island.
    [[nodiscard]] bool stacks_newest_below() const { return m_holds_press_place; }
    // Puts a mapped window under the surfaces of its layer that came after it, where the newest is
    // drawn below: it leaves its layer and comes back, which the compositor takes as an entry.
    static void send_below(GtkWindow* window);
    // Gives the keyboard back to the desktop at once: committed now, not with the next frame, and
    // returns once the compositor has taken that in.
    static void give_back_keyboard(GtkWindow* window);

private:
    LayerShell(GdkDisplay* display, GdkDisplay* x11, bool holds_press_place)
        : m_display(display), m_x11(x11), m_holds_press_place(holds_press_place) {}
    GdkDisplay* m_display;
    GdkDisplay* m_x11;  // GDK's default display, where every other window is
    bool m_holds_press_place;
};

}  // namespace pimu::platform::gtk
