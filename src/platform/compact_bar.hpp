// The island's compact bar drawn by the back end. While the island rests folded or peeking, its page
// hands the bar over: the window draws the bar itself (the black shape, the island pet, the other
// pills' mini pets) and hides the page's web view, so that the page neither paints nor runs its
// refresh clock. When the island is to move again the page takes the bar back: its view is shown,
// and the window goes on drawing its bar under it until the page says it has drawn, so that no frame
// shows both bars apart or neither. The island pet goes on from where the other side left it: the
// page hands its pet's pose over with the bar, and the window answers its own when the page takes
// the bar back.
//
// The window only lays out and schedules; the pets are drawn by a BarPainter the program gives the
// shell (the pet engine and its painter live above the platform).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows.hpp"

// cairo's own declaration of its context; the platform's interface carries no cairo header.
typedef struct _cairo cairo_t;

namespace pimu::platform {

using BarColor = std::array<double, 3>;  // red, green, blue from 0 to 1

// A pet on the bar: its body's centre and diameter in the page's points.
struct BarPet {
    double x = 0, y = 0, size = 0;
    std::string state = "idle";
    std::optional<BarColor> color;  // none: the state's own colour
    std::string outfit = "none";
    bool dancing = false;
    // The pose the page's engine left this pet in (JSON text), when the page hands the bar over;
    // empty otherwise.
    std::string pose;
};

// The bar as the page laid it out, in the page's points (the page is laid out `page_width` wide and
// centred in the window).
struct CompactBar {
    double page_width = 720;
    Frame island;  // the black shape; its top edge lies against the screen's
    double radius = 0;
    std::optional<BarPet> pet;  // the island pet; none while it is not shown
    std::vector<BarPet> minis;  // the other pills' mini pets
};

// How the bar's pets move now, for the window's frame schedule: "still" needs no frames, "idle"
// a few a second, "blink" a small pet's blink, "lively" every frame.
enum class BarMotion { still, idle, blink, lively };

// Draws the bar's pets, keeping their engines from one frame to the next. Main thread only.
class BarPainter {
public:
    virtual ~BarPainter() = default;
    // A new description of the bar: pets that stay keep their engines (and their motion).
    virtual void set_bar(const CompactBar& bar) = 0;
    // Where the pointer is, in the page's points: the island pet looks towards it.
    virtual void set_pointer(double x, double y) = 0;
    // Moves the pets on by `dt` seconds; answers how they move now.
    virtual BarMotion step(double dt) = 0;
    // Draws the whole bar, the context's origin at the page's top-left corner, in points.
    virtual void paint(cairo_t* cr) const = 0;
    // The island pet's pose for the page's engine to go on from (JSON text); empty without a pet.
    [[nodiscard]] virtual std::string pet_pose() const = 0;
};

// A window that can draw the compact bar itself. `turn` counts the page's hand-overs and take-backs,
// so that a late call from an earlier one is dropped. Any thread and applied on the main loop in the
// order asked, but for take_bar_back.
class CompactBarHost {
public:
    virtual ~CompactBarHost() = default;
    // Whether the window labelled so can draw the bar (the program gave the shell a painter).
    [[nodiscard]] virtual bool draws_bars(std::string_view label) = 0;
    // The window draws `bar` and then hides its page; called again with a new bar while it draws,
    // it only redraws.
    virtual void hand_bar_over(std::string_view label, CompactBar bar, unsigned turn) = 0;
    // The page takes the bar back: the window draws on, its page still hidden, until show_page.
    // Answers the island pet's pose as the window's bar has it now (JSON text, empty without one).
    // Main thread.
    virtual std::string take_bar_back(std::string_view label, unsigned turn) = 0;
    // The page has drawn its bar from that pose: the window shows it and keeps drawing the bar under
    // it.
    virtual void show_page(std::string_view label, unsigned turn) = 0;
    // The page has drawn its first frame since it was shown: the window stops drawing the bar.
    virtual void page_drew(std::string_view label, unsigned turn) = 0;
};

}  // namespace pimu::platform
