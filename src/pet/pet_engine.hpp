// The pet's motion for the pets the back end paints itself (the compact bar's island pet and mini
// pets). For now a stand-in with the engine's interface: it breathes and takes the state's colour,
// so that the bar around it can be built and tested.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pimu::pet_paint {

using Rgb = std::array<double, 3>;

// How the creature moves now, so that a host can pick its frame rate.
enum class Motion { still, idle, blink, lively };

struct EngineOptions {
    // Milliseconds on any steady scale; the steady clock when empty.
    std::function<double()> now;
    // Uniform in [0, 1); a generator seeded from the system when empty.
    std::function<double()> random;
};

class PetEngine {
public:
    explicit PetEngine(EngineOptions options = {});

    bool is_mini = false;
    std::optional<Rgb> body_color;
    double particle_overhang = 0;
    double look_x = 0;
    double look_y = 0;

    std::string state = "idle";
    std::string outfit = "none";
    bool dancing = false;
    Rgb col;
    double breath = 0;  // seconds of breathing

    void set_state(std::string_view state, bool force = false);
    void set_outfit(std::string_view outfit, bool animate = true);
    void set_dancing(bool on) { dancing = on; }
    void set_mini(bool mini) { is_mini = mini; }
    void set_body_color(std::optional<Rgb> color) { body_color = color; }

    // One frame: `dt` seconds since the last.
    void update(double dt);
    [[nodiscard]] Motion motion() const;

private:
    std::function<double()> m_now;
};

// The colour of a state's body.
Rgb state_color(std::string_view state);

}  // namespace pimu::pet_paint
