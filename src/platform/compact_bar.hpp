// The island's compact bar drawn by the back end. While the island rests folded or peeking, its page
// hands the bar over: the window draws the bar itself (the black shape, the island pet, the other
// pills' mini pets) and hides the page's web view, so that the page neither paints nor runs its
// refresh clock. The window also folds and peeks the bar's shape itself, as the page would have.
// When the island is to move otherwise the page takes the bar back: its view is shown, and the
// window goes on drawing its bar over it, the bar's shape going where each frame of the page has
// the island, until the page says it has drawn and its view paints the island where the bar has it,
// so that the island moves from the moment the page moves it and no frame shows both bars apart or
// neither. The page goes on from where the window left the bar: the island pet from its pose (which
// the page handed over with the bar at first) and the shape from its size.
//
// The window only lays out and schedules; the pets are drawn by a BarPainter the program gives the
// shell (the pet engine and its painter live above the platform).
#pragma once

#include <array>
#include <cstdint>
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

// How the black shape moves to the size of a new bar: at once, along the interface's standard
// curve (the fold), or by a damped spring (the peek), as the page's own tweens move it.
struct ShapeMotion {
    enum class Kind { jump, curve, spring };
    Kind kind = Kind::jump;
    double duration_ms = 340;             // the curve's
    double period = 0.5, damping = 0.72;  // the spring's
};

// The bar as the page laid it out, in the page's points (the page is laid out `page_width` wide and
// centred in the window).
struct CompactBar {
    double page_width = 720;
    Frame island;  // the black shape; its top edge lies against the screen's
    double radius = 0;
    std::optional<BarPet> pet;  // the island pet; none while it is not shown
    std::vector<BarPet> minis;  // the other pills' mini pets
    // How the shape gets there from where the window draws it now; a jump to a shape it already
    // moves towards leaves it moving.
    ShapeMotion motion;
};

// The bar with its black shape at `island`: the island pet keeps its place from the shape's left
// edge, the mini pets theirs from its right edge and its middle, as the page lays them out.
[[nodiscard]] CompactBar shaped(const CompactBar& bar, const Frame& island, double radius);

// The black shape's size on its way to a bar's: each of width, height and radius, with its speed in
// points a second.
struct ShapeSize {
    double width = 0, height = 0, radius = 0;
    double width_speed = 0, height_speed = 0, radius_speed = 0;
};

// The shape as the window moves it, frame by frame, the same way the page's tweens move it: the same
// curve and the same spring, stepped alike. Its frame keeps to whole points and lies centred in the
// page, as the page lays the shape out.
class BarShape {
public:
    // Starts towards the bar's shape the way the bar says, at `now_ms` on the window's clock.
    void follow(const CompactBar& bar, double now_ms);
    // Moves on by `dt` seconds; `now_ms` times the curve.
    void step(double dt, double now_ms);
    // Stops where it is.
    void stop();
    [[nodiscard]] bool moving() const;
    [[nodiscard]] Frame frame() const;
    [[nodiscard]] double radius() const;
    [[nodiscard]] ShapeSize size() const;

private:
    // One dimension: at rest, on a spring, or on a timed curve.
    struct Value {
        double value = 0, target = 0, velocity = 0;
        double omega = 0, zeta = 0.72;
        double from = 0, start_ms = 0, duration_ms = 340;
        enum class Mode { idle, spring, curve } mode = Mode::idle;
        void jump(double v);
        void start(double to, const ShapeMotion& how, double now_ms);
        void step(double dt, double now_ms);
    };

    Value m_width, m_height, m_radius;
    double m_page_width = 720, m_top = 0;
    bool m_placed = false;  // the first bar jumps to its shape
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
    // Whether a pet on the bar looks towards the pointer (the island pet is shown): a bar whose
    // pets are all still needs no frames unless one does.
    [[nodiscard]] virtual bool follows_pointer() const = 0;
    // The shape as it moves towards the bar's own; the pets move with it (see shaped()).
    virtual void set_shape(const Frame& island, double radius) = 0;
    // Draws the whole bar onto a cleared target, the context's origin at the page's top-left corner,
    // in points. It may keep what it drew of the bar at rest from one call to the next.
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
    // The page takes the bar back: the window draws on, its page still hidden, until show_page; a
    // shape on its way stops where it is, and goes from then on where the page reports the island
    // it draws. Answers the island pet's pose as the window's bar has it
    // now (JSON text, empty without one) and the shape's size. Main thread.
    struct TakenBack {
        std::string pose;
        std::optional<ShapeSize> shape;  // none: the window drew no bar
    };
    virtual TakenBack take_bar_back(std::string_view label, unsigned turn) = 0;
    // The page has drawn its bar from that pose: the window shows it and keeps drawing the bar over
    // it.
    virtual void show_page(std::string_view label, unsigned turn) = 0;
    // The page has drawn its first frame since it was shown: the window stops drawing the bar once
    // the page's view paints the island where the bar has it.
    virtual void page_drew(std::string_view label, unsigned turn) = 0;
    // While the window draws the bar (its page hidden, `turn` its last hand-over), starts its page
    // again in a fresh web process, which gives back all the memory the page's process had gathered.
    // `received`: the events the page has heard; refused while any other is on its way to it, or the
    // page has taken the bar back. `carried` (JSON text) is kept for the new page (carried_over).
    virtual bool renew_page(std::string_view label, unsigned turn, std::uint64_t received, std::string carried) = 0;
    // What the page before handed on to the page now loaded, once (empty: none). Main thread.
    [[nodiscard]] virtual std::string carried_over(std::string_view label) = 0;
};

}  // namespace pimu::platform
