// The painter of the island's compact bar drawn by the back end (platform/compact_bar.hpp): the
// black shape, the island pet and the other pills' mini pets, each pet with an engine of its own
// that lives as long as its place on the bar.
#pragma once

#include <memory>

#include "pet/pet_engine.hpp"
#include "platform/compact_bar.hpp"

namespace pimu::pet {

// The painter the program gives the desktop shell. `options` reach every pet's engine (tests give
// a fixed clock and chance).
std::unique_ptr<platform::BarPainter> make_bar_painter(pet_paint::EngineOptions options = {});

}  // namespace pimu::pet
