// What the agent reads and presses in other applications' windows: their accessibility trees.
// Elements answer in one vocabulary whatever the desktop's own: roles and attributes carry the
// names the agent's tools are written against ("AXButton", "AXTitle", "AXSecureTextField"...), so
// the tools' tables and walk stay the same on every desktop.
//
// The Linux desktop reads AT-SPI (platform/linux/atspi_accessibility); tests build element trees in
// memory. Every call blocks on the accessibility bus: call them on a tool call's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::platform {

// A rectangle on the screen, in pixels from the top-left corner of the whole screen (or of its
// window, where Accessibility::frames_on_screen() says so).
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// What came of an element's press.
enum class Pressed {
    done,        // its application ran it
    refused,     // it has no press of its own, or its application would not run it
    unanswered,  // its application did not answer in time: it may have run it, or may yet
};

// An element stands for one reading of a window: it may keep its names, role and children as it
// first read them (the desktop then asks fewer questions); read the window anew to see changes.
// Its frame (unless read ahead) and its press go to the application each time.
class AxElement {
public:
    virtual ~AxElement() = default;
    // "AXButton", "AXTextField", "AXWindow"...; empty when unreadable or of no known kind.
    [[nodiscard]] virtual std::string role() = 0;
    // "AXSecureTextField" for a password entry; empty otherwise.
    [[nodiscard]] virtual std::string subrole() = 0;
    // A text attribute: "AXTitle", "AXDescription", "AXPlaceholderValue", "AXHelp", "AXValue".
    // None when the element has none (or not as text). Untrimmed.
    [[nodiscard]] virtual std::optional<std::string> text(std::string_view attribute) = 0;
    // Its place and size on the screen; none when unknown.
    [[nodiscard]] virtual std::optional<Rect> frame() = 0;
    // Children are fetched one at a time: a walk that stops early (a list of thousands of rows)
    // asks for no more of them than it looks at.
    [[nodiscard]] virtual std::size_t child_count() = 0;
    // Null when the child is gone meanwhile.
    [[nodiscard]] virtual std::shared_ptr<AxElement> child(std::size_t index) = 0;
    // Whether its application left a question unanswered while this element, or anything read
    // from the same window, was read: what was read then may lack names or children.
    [[nodiscard]] virtual bool unanswered() { return false; }
    // Runs the element's own press (or click) action.
    virtual Pressed press() = 0;
    // Gives the element the keyboard focus inside its window (a text box, which has no press of
    // its own); false when it cannot take it.
    virtual bool focus() { return false; }
    // Puts the text at the element's caret through the application's own editing, with no key
    // events (any characters, whatever the keyboard layout); false when the element takes no
    // text this way.
    virtual bool insert_text(std::string_view text) {
        (void)text;
        return false;
    }
    // Says that its frame and these texts are asked for next: a desktop whose every question is a
    // round trip asks them together, and the next frame() and text() of each answer from that.
    virtual void read_ahead(std::span<const std::string_view> texts) { (void)texts; }
};

// One window of an application on the accessibility bus.
struct AppWindow {
    std::string app;    // the application's name
    std::string title;  // empty when the window has none
    std::int64_t pid = 0;
};

struct FrontApplication {
    std::shared_ptr<AxElement> app;     // never null; its "AXTitle" is the application's name
    std::shared_ptr<AxElement> window;  // its front window; null when it has none open
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // Whether the accessibility bus can be reached at all.
    [[nodiscard]] virtual bool trusted() = 0;
    // Whether element frames are places on the screen. A Wayland window knows only where things
    // are inside itself: there frames are relative to their window, good for sizes but never for
    // pointing or clicking at.
    [[nodiscard]] virtual bool frames_on_screen() { return true; }
    // The windows every application on the bus shows, in the bus's order of applications.
    [[nodiscard]] virtual std::vector<AppWindow> app_windows() { return {}; }
    // The application in front; none when there is none.
    [[nodiscard]] virtual std::optional<FrontApplication> front_application() = 0;
    // The element with the keyboard focus in the front window; null when none is known.
    [[nodiscard]] virtual std::shared_ptr<AxElement> focused_element() = 0;
    // The same, given the bus a while to show a focus that has just moved: a box given the focus
    // a moment ago (clicked) is focused in its app before the bus hears of it. Slower than
    // focused_element() when nothing has the focus, so it is for when the answer decides much.
    [[nodiscard]] virtual std::shared_ptr<AxElement> settled_focused_element() { return focused_element(); }
    // The selected part of the focused element's text; none when nothing there is selected.
    [[nodiscard]] virtual std::optional<std::string> selected_text() = 0;
    // The application element of the first of these processes that is on the accessibility bus
    // (a program may run as several processes, one of which shows the windows); null when none.
    [[nodiscard]] virtual std::shared_ptr<AxElement> application(const std::vector<std::int64_t>& pids) {
        (void)pids;
        return nullptr;
    }
};

}  // namespace pimu::platform
