#include "pet/pet_drawing.hpp"

#include <cmath>
#include <numbers>

#include <cairo.h>

namespace pimu::pet_paint {

void paint_pet(cairo_t* cr, const PetEngine& engine, double width, double height) {
    const Rgb color = engine.body_color.value_or(engine.col);
    double body = 0.6 * std::min(width, height - engine.particle_overhang);
    double cx = width / 2, cy = height / 2 + engine.particle_overhang / 2;
    double breath = 1 + 0.02 * std::sin(engine.breath * 2 * std::numbers::pi / 3.2);
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, body / 2 * breath, 0, 2 * std::numbers::pi);
    cairo_set_source_rgb(cr, color[0], color[1], color[2]);
    cairo_fill(cr);
    double eye = body * 0.09;
    for (double side : {-1.0, 1.0}) {
        cairo_new_path(cr);
        cairo_arc(cr, cx + side * body * 0.18 + engine.look_x * body * 0.08, cy - engine.look_y * body * 0.08, eye, 0,
                  2 * std::numbers::pi);
        cairo_set_source_rgb(cr, 0.07, 0.07, 0.09);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

}  // namespace pimu::pet_paint
