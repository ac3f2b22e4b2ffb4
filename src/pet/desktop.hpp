// The desktop pet's back end: the live state shared by its commands, its flights, its drops and the
// pointer follower; the pet window "pudlet" and how the state is applied to it (the follower's gate
// and the window's mouse pass-through); the geometry the other pet modules use; and the pet's saved
// spot in the settings.
//
// Positions and sizes are physical pixels in the desktop's global space (y downwards), as the
// window system places windows; the pet window is 120 by 120 points. Everything reaches the window
// system through platform::Windows (shell.windows()): a shell without it, or without a window
// "pudlet", makes every window step a no-op while the state is still kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "island/island.hpp"
#include "platform/windows.hpp"

namespace pimu::desktop {

inline constexpr std::string_view window_label = "pudlet";
// The pet window's side in points, and the pet's margin from a work area's edge.
inline constexpr double box = 120;
inline constexpr double margin = 24;

// How the pet leaves the island: the back end follows the pointer itself ("poll"), or there is no
// pet window ("off"). The two page-driven modes are never chosen on this desktop.
enum class Mode { Poll, Window, Layer, Off };
[[nodiscard]] std::string_view mode_name(Mode mode);

enum class Origin { None, Desktop, Island };
enum class PassThrough { Unknown, On, Off };

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// Read and written only under Desktop::mutex, which is never held across a window call, an event or
// the settings lock.
struct PetState {
    Point grab;  // from the window's top-left corner to the pointer when a hold began
    Origin dragOrigin = Origin::None;
    Point position;  // the last position given to the window
    bool shown = false;
    bool onDesktop = false;  // sits on the desktop (not while flying home, carried or home)
    bool asleep = false;     // as the pet page reports
    PassThrough lastPassThrough = PassThrough::Unknown;
};

struct Timing {
    std::chrono::milliseconds step{16};  // a flight's step and the follower's shortest cycle
    // While the pet sits on the desktop and the pointer is away from its circle, the follower sleeps
    // for as long as the pointer needs, at `pointer_speed` points a second, to reach the circle, up
    // to `far_step` (the pages' pointer reports come as often).
    double pointer_speed = 4000;
    std::chrono::milliseconds far_step{200};
    // The longest rest while the pointer lies still and nothing moves the window: the follower
    // wakes at once for the pointer, a button, a window move or a state change, and after this only
    // for a pointer warped onto the pet (a warp sends no input event).
    std::chrono::milliseconds rest_step{1000};
};

// One per application, registered as a managed state by the setup step.
struct Desktop {
    explicit Desktop(Mode m, Timing t = {}) : mode(m), timing(t) {}

    island::Gate gate;  // open while the follower must run
    // Ended when the pet window moved (a flight, a drag, a show) or the state was applied (asleep,
    // held, shown): what lies under a pointer at rest changed.
    island::Rest rest;
    std::mutex mutex;
    PetState state;
    std::atomic<std::uint64_t> generation{0};  // a running flight stops when it changes
    const Mode mode;
    const Timing timing;
};

// One display as the pet sees it.
struct Display {
    double x = 0, y = 0, width = 0, height = 0;                      // the whole display
    double work_x = 0, work_y = 0, work_width = 0, work_height = 0;  // less panels and docks
    double scale = 1;
};

struct Anchor {
    double x = 0;  // the island window's top centre
    double y = 0;
    double scale = 1;
};

// --- geometry (pure) ---------------------------------------------------------------------------

// The first display whose frame holds the point (right and bottom edges excluded); else the only
// display; else the one whose work-area centre is nearest (the earlier one on a tie).
[[nodiscard]] std::optional<Display> display_for_point(const std::vector<Display>& list, double x, double y);
// A pet position pulled into the display's work area with the margin; the far bound wins when the
// area is too small.
[[nodiscard]] Point clamp_into(const Display& d, Point p);
// The default spot: the work area's bottom-right corner less the pet and the margin.
[[nodiscard]] Point default_corner(const Display& d);
// The pet centred horizontally under the island's top edge.
[[nodiscard]] Point home_point(const Anchor& a);
// Whether a pet of `size` pixels at `p` has its centre on the island's drop zone: 720 by 320 points
// hanging from the island's top centre, right and bottom edges excluded.
[[nodiscard]] bool in_drop_zone(const Anchor& a, double size, Point p);
// Whether a point in the window's own points lies outside the circle the pet's body fills.
[[nodiscard]] bool outside_hit_circle(double lx, double ly);
// Points from (lx, ly) to the hit circle's edge; 0 inside it.
[[nodiscard]] double distance_to_hit_circle(double lx, double ly);
// The hit circle as rows of whole points in the window's own points.
[[nodiscard]] std::vector<platform::Frame> hit_circle_rows();
// Whole pixels, halves away from zero.
[[nodiscard]] std::int32_t to_pixel(double v);

// What the state asks of the follower's gate and of the window's pass-through; no pass-through
// when the follower decides it.
struct Decision {
    bool gate_open = false;
    std::optional<bool> pass_through;
};
[[nodiscard]] Decision decide(const PetState& s);

// --- the desktop -------------------------------------------------------------------------------

// The pointer with the system-wide state of the left button, read once.
struct Pointer {
    Point at;
    bool left_down = false;
};
[[nodiscard]] std::optional<Pointer> pointer(const App& app);
[[nodiscard]] std::optional<Point> pointer_position(const App& app);
// Until the pointer moves or a button changes (true), `limit` passes or `stop` is requested.
bool wait_pointer_activity(const App& app, std::chrono::milliseconds limit, std::stop_token stop);
[[nodiscard]] std::optional<Anchor> island_anchor(const App& app);
[[nodiscard]] double pet_size(const App& app);
[[nodiscard]] std::vector<Display> displays(const App& app);
[[nodiscard]] bool has_window(const App& app);
[[nodiscard]] std::optional<Point> window_position(const App& app);
[[nodiscard]] double window_scale(const App& app);
// Lets the pointer through the window (or not). Passing it beside the pet, the window still takes it on
// the hit circle (`keep`), where a click that comes with the pointer lands before the follower looks.
enum class Keep { nothing, hit_circle };
void set_pass_through(const App& app, bool pass, Keep keep = Keep::nothing);
// How the window follows the pet's outline (`rows` in points of the box): cut to it without a
// compositor; sized to it where the window fits what it draws (GNOME's XWayland, which ignores an X
// window's input shape); otherwise, or without the window, not at all.
enum class OutlineUse { none, cut, fit };
OutlineUse follow_outline(const App& app, std::vector<platform::Frame> rows);

// --- the window and the state ------------------------------------------------------------------

void move_to(const App& app, Desktop& d, Point p);
void show_at(const App& app, Desktop& d, Point p);
void go_home(const App& app, Desktop& d);
void apply_state(const App& app, Desktop& d);

// The saved spot in the settings' "desktopPudlet", written to the file without "settings-changed".
void save_spot(const App& app, const Desktop& d, Point p);
void forget_spot(const App& app);
// The saved spot as a pet position when its space is this mode's.
[[nodiscard]] std::optional<Point> usable_spot(const App& app, const Desktop& d);

// --- start-up and the two synchronous commands ---------------------------------------------------

// Builds the desktop for `mode` and applies its state once (the hidden window lets the mouse pass).
[[nodiscard]] std::shared_ptr<Desktop> make(const App& app, Mode mode, Timing timing = {});
// {"mode", "onDesktop"}: the saved preference, false in mode "off".
[[nodiscard]] nlohmann::ordered_json info(const App& app, const Desktop& d);
void set_asleep(const App& app, Desktop& d, bool asleep);

}  // namespace pimu::desktop
