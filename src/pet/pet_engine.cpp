#include "pet/pet_engine.hpp"

#include <utility>

namespace pimu::pet_paint {

Rgb state_color(std::string_view state) {
    if (state == "working")
        return {0.23, 0.62, 1.0};
    if (state == "thinking")
        return {0.65, 0.55, 0.98};
    if (state == "approval")
        return {0.96, 0.65, 0.14};
    if (state == "error")
        return {0.96, 0.31, 0.37};
    if (state == "finished")
        return {0.20, 0.83, 0.60};
    return {0.96, 0.96, 0.97};
}

PetEngine::PetEngine(EngineOptions options) : col(state_color("idle")), m_now(std::move(options.now)) {}

void PetEngine::set_state(std::string_view next, bool) {
    state = next;
    col = state_color(next);
}

void PetEngine::set_outfit(std::string_view next, bool) {
    outfit = next;
}

void PetEngine::update(double dt) {
    breath += dt;
}

Motion PetEngine::motion() const {
    return dancing ? Motion::lively : Motion::idle;
}

}  // namespace pimu::pet_paint
