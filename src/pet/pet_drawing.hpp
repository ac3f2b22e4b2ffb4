// Painting the creature with cairo: body, glass, tint, blush, eyes, mouth slot, badge, particles,
// the dance sway and the island pet's glow. It is the page's painter (web/src/desktop-logic/draw.js
// and the glow of web/src/island/pet-stage.js) path for path, so that the bar the back end draws and
// the page's canvas agree to the pixel within anti-aliasing.
#pragma once

#include <cairo.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pet/pet_engine.hpp"

namespace pimu::pet_paint {

// The body's radius and place in a box of w x h.
struct BoxGeometry {
    double R, rx, ry, cx, cy;
};
BoxGeometry box_geometry(const PetEngine& pet, double w, double h);

// The shape the eyes show this frame.
std::string_view eye_shape(const PetEngine& pet);

// The dance's sway, applied to `cr` before paint_pet (nothing while the pet does not dance).
void apply_dance(cairo_t* cr, const PetEngine& pet, double w, double h);

// Paints the pet into the box (0, 0, w, h) of the current user space: its body (with its face and
// outfit), then its trimmings (badge and particles) over it.
void paint_pet(cairo_t* cr, const PetEngine& pet, double w, double h);
void paint_body(cairo_t* cr, const PetEngine& pet, double w, double h);
void paint_trimmings(cairo_t* cr, const PetEngine& pet, double w, double h);

// Everything paint_body draws from: two pets whose looks are equal paint their bodies alike, pixel
// for pixel, in the same box. (The dance's sway is the caller's, applied before.)
struct BodyLook {
    std::vector<double> numbers;
    std::optional<Rgb> body_color;
    std::string outfit;
    std::string eye;
    bool mini = false;
    bool operator==(const BodyLook&) const = default;
};
BodyLook body_look(const PetEngine& pet, double w, double h);

// The soft round glow behind the island's pet, centred on (cx, cy), for a pet of body size `size`
// (its diameter is 2.2 size), in the colour and strength of `state`.
void paint_glow(cairo_t* cr, std::string_view state, double cx, double cy, double size);

}  // namespace pimu::pet_paint
