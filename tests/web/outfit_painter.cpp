// The back end's outfit painter driven by a script, for the pixel test that holds it against the
// page's own outfit drawing (pet_outfit_pixels.test.mjs): reads scenes as JSON on stdin, paints each
// outfit (its rear part, then its front part) with cairo into an image surface the way the pet's
// painter places it, and writes <dir>/<name>.png.
//
//   pimu_outfit_painter <dir> < scenes.json
//
// A scene: {name, outfit, width, height (pixels), ratio, cx, cy (the body centre, points), r (the body
// radius, points), yaw, pitch, roll, morph, tilt, sx, sy, physDx, physDy, presence, visibility}.
#include <cairo.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "pet/pet_outfits.hpp"

namespace {

using nlohmann::json;
namespace paint = pimu::pet_paint;

double number(const json& scene, const char* key, double fallback) {
    return scene.contains(key) ? scene[key].get<double>() : fallback;
}

void paint_scene(const json& scene, const std::string& dir) {
    const int width = scene["width"].get<int>();
    const int height = scene["height"].get<int>();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    const double ratio = number(scene, "ratio", 1);
    const double yaw = number(scene, "yaw", 0);
    const double pitch = number(scene, "pitch", 0);
    const double roll = number(scene, "roll", 0);
    const double morph = number(scene, "morph", 0);
    const double r = scene["r"].get<double>();
    cairo_scale(cr, ratio, ratio);
    cairo_translate(cr, scene["cx"].get<double>(), scene["cy"].get<double>());
    cairo_rotate(cr, number(scene, "tilt", 0));
    cairo_scale(cr, number(scene, "sx", 1), number(scene, "sy", 1));
    paint::HeadGeometry head(r, yaw, pitch, number(scene, "physDx", 0), number(scene, "physDy", 0));
    head.eyes = paint::eye_places(r, yaw, pitch, roll, morph, true);
    const paint::OutfitPose pose{number(scene, "presence", 1), number(scene, "visibility", 1)};
    const std::string outfit = scene["outfit"].get<std::string>();
    paint::paint_outfit_part(cr, outfit, "rear", head, pose);
    paint::paint_outfit_part(cr, outfit, "front", head, pose);
    cairo_destroy(cr);
    const std::string file = dir + "/" + scene["name"].get<std::string>() + ".png";
    const cairo_status_t written = cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(file + ": " + cairo_status_to_string(written));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: pimu_outfit_painter <dir> < scenes.json\n";
        return 2;
    }
    try {
        for (const json& scene : json::parse(std::cin)) {
            paint_scene(scene, argv[1]);
        }
    } catch (const std::exception& e) {
        std::cerr << "pimu_outfit_painter: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
