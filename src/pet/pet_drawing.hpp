// Draws a pet engine's creature with cairo. For now a stand-in body: a breathing disc in the
// body's colour with two eyes looking where the engine looks.
#pragma once

#include "pet/pet_engine.hpp"

typedef struct _cairo cairo_t;

namespace pimu::pet_paint {

// Draws the creature in a box of `width` by `height` points at the context's origin; the body's
// centre lies at half the width and at half the height plus half the engine's particle overhang.
void paint_pet(cairo_t* cr, const PetEngine& engine, double width, double height);

}  // namespace pimu::pet_paint
