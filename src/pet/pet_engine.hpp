// The creature's motion for the pets the back end paints itself (the compact bar's island pet and
// mini pets): state, tweens, breathing, glances, blinks, the state's hop or roll, the colour fade,
// particles, accessory lag and dancing. It is the page's pet engine (web/src/desktop-logic/engine.js)
// line for line, with the same fields, numbers and schedules, so that a bar drawn here and the page
// drawn in the web view show the same pet; tests/web/bar_pixels.test.mjs holds the two together.
//
// Time comes from the injected clock (milliseconds) and chance from the injected random source, so a
// test can pose the creature exactly. One-shot timers (a badge's swap, a second blink) are kept here
// and run at the start of the next update() at the moment they were due.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pimu::pet_paint {

using Rgb = std::array<double, 3>;

// What the pet looks like in a state.
struct StateRow {
    std::string_view name;
    Rgb color;
    double tint;
    std::string_view eye;
    std::string_view badge;  // "none", "dots", "bang", "question" or "dot"
    bool bounces = false;
    bool scans = false;
    bool breathes = false;
    bool zz = false;
    bool sweat = false;
    std::optional<std::array<double, 2>> look;
    double tilt = 0;
};

// The row of `state`; idle's for a state it does not know.
const StateRow& pet_state_row(std::string_view state);
// The eyes an emote shows, or "" for an emote without its own eyes.
std::string_view emote_eye(std::string_view emote);

struct Badge {
    std::string kind;  // "dots", "bang", "question" or "dot"
    Rgb color{};
    bool operator==(const Badge&) const = default;
};

struct Particle {
    std::string type;  // "heart", "star", "spark", "sweat" or "z"
    double x = 0, y = 0, vx = 0, vy = 0, age = 0, life = 1, rotation = 0, size = 0.15;
};

// How the creature moves now, so that a host can pick its frame rate (see motion()).
enum class Motion { still, idle, blink, lively };
std::string_view motion_name(Motion m);

enum class Ease { out, in_out, back, lin, ease_in };
double ease(Ease e, double t);

// The fields a tween can run on.
enum class TweenField { yaw, pitch, roll, tilt, open, sx, sy, ox, oy, blush, es, badge_s, outfit_presence, morph };

struct TweenFrame {
    double target;
    double ms;
    Ease easing;
};

// A pet's pose as PetEngine::pose() gives it.
struct Pose {
    std::vector<std::pair<std::string, double>> fields;
    std::optional<Rgb> col;
};

struct EngineOptions {
    // Milliseconds on any steady scale; the steady clock when empty.
    std::function<double()> now;
    // Uniform in [0, 1); when empty, a generator seeded with `seed`, or from the system without one.
    std::function<double()> random;
    std::optional<std::uint64_t> seed;
};

class PetEngine {
public:
    explicit PetEngine(EngineOptions options = {});
    // Its pending timers and tween endings hold on to it, so it stays where it was made.
    PetEngine(const PetEngine&) = delete;
    PetEngine& operator=(const PetEngine&) = delete;

    // --- set by hosts ---
    bool is_mini = false;
    std::optional<Rgb> body_color;
    double glass = 0.45;
    double particle_overhang = 0;
    double look_x = 0;
    double look_y = 0;
    double morph = 0;
    double slot_h_target = 0;
    double slot_h = 0;
    double slot_h_vel = 0;
    double tg_es = 1;
    std::optional<std::string> permanent_eye;
    std::optional<std::string> eye_override;
    double eye_override_until = 0;

    // --- animated ---
    double yaw = 0, pitch = 0, roll = 0, tilt = 0, open = 1, sx = 1, sy = 1, ox = 0, oy = 0;
    double tint = 0, blush = 0, es = 1, badge_s = 0, outfit_presence = 0;
    double phys_dx = 0, phys_dy = 0, phys_vx = 0, phys_vy = 0;
    double dancing_level = 0;
    double tg_yaw = 0, tg_pitch = 0, tg_tilt = 0, tg_sx = 1, tg_sy = 1;

    std::string state = "idle";
    const StateRow* row;
    Rgb col;
    Rgb target_col;
    std::optional<Badge> badge;
    std::string badge_key = "none";
    std::uint64_t badge_token = 0;
    std::string outfit = "none";
    std::string target_outfit = "none";
    std::vector<Particle> particles;
    std::vector<double> slaps;
    std::optional<std::string> permanent_emote;
    bool dancing = false;
    double chew_until = 0;

    // The creature's own clock and schedules, in seconds.
    double born;
    double next_blink;
    double next_ambient;
    double next_mini;
    double next_mini_look;
    std::array<double, 2> mini_look{0, 0};
    double prev_yaw = 0, prev_oy = 0, prev_roll = 0;

    // --- clock ---
    [[nodiscard]] double now_ms() const;
    [[nodiscard]] double seconds() const { return now_ms() / 1000; }
    // Runs `fn` `ms` from now (at the first update() from then on).
    void later(double ms, std::function<void()> fn);
    // When the earliest pending timer is due (milliseconds), or infinity: a host whose frame loop
    // rests wakes up for it.
    [[nodiscard]] double next_timer_due() const;

    // --- tweens ---
    void tween(TweenField field, std::vector<TweenFrame> frames, std::function<void()> done = {});
    void stop_tween(TweenField field);
    [[nodiscard]] bool is_locked(TweenField field) const;
    double& field(TweenField f);

    // --- operations ---
    void set_state(std::string_view state, bool force = false);
    void set_badge(std::optional<Badge> badge);
    void blink();
    void squash();
    void gulp();
    [[nodiscard]] bool chewing() const { return seconds() < chew_until; }
    void show_eye(std::string_view eye, double seconds);
    void trigger_emote(std::string_view name, double duration = 1.8);
    void set_permanent_emote(std::optional<std::string> name);
    void emit(std::string_view type, int count);
    void animate_morph(double target, std::optional<double> duration = std::nullopt);
    void reset_morph();
    void set_outfit(std::string_view outfit, bool animate = true);
    void set_dancing(bool on) { dancing = on; }
    void set_mini(bool mini) { is_mini = mini; }
    void set_body_color(std::optional<Rgb> color) { body_color = color; }

    // One frame: `dt` seconds since the last.
    void update(double dt);

    // "still"; "idle" for the slow life that looks the same at a few frames a second (breathing, a
    // mini pet's glances and blinks, scanning, the approval bounce, drifting sleep letters and sweat);
    // "blink" while a full-size pet blinks and nothing livelier moves; "lively" for anything that
    // needs every frame.
    [[nodiscard]] Motion motion() const;
    [[nodiscard]] bool busy() const { return motion() != Motion::still; }

    // How the pet stands now, for another engine (the page's, or this one's in another host) to go
    // on from without a jump: the moving fields by the page engine's names, its age (the phase of
    // its breathing) and the time to its next blink, in seconds, independent of either clock.
    [[nodiscard]] Pose pose() const;
    // Goes on from such a pose; names it does not know and values that are not finite are left
    // alone.
    void adopt_pose(const Pose& pose);

private:
    struct Tween {
        TweenField field;
        std::vector<TweenFrame> frames;
        std::size_t index;
        double start;
        double from;
        std::function<void()> done;
        std::uint64_t id;
    };
    struct Timer {
        double at;
        std::uint64_t seq;
        std::function<void()> fn;
    };

    void advance_tweens();
    void carry_outfit_on();
    void run_due_timers();
    void roll_turns(double turns, double ms);
    void mini_behaviour(double now);
    double rand() { return m_random(); }

    std::function<double()> m_now;
    std::function<double()> m_random;
    std::vector<Tween> m_tweens;  // in the order they were first set, as the page's Map keeps them
    std::vector<Timer> m_timers;
    std::uint64_t m_seq = 0;
    // While a due timer runs, the clock reads its due time so that what it starts starts on time.
    std::optional<double> m_timer_now;
};

}  // namespace pimu::pet_paint
