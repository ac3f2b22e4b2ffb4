// The back end's pet painter driven by a script, for the page-against-bar pixel test
// (bar_pixels.test.mjs): reads scenes as JSON on stdin, poses a PetEngine for each exactly as the
// test poses the page's engine (a fixed clock, a fixed list of random numbers, the same calls and
// field values), paints it with cairo into an image surface and writes <dir>/<name>.png. On stdout,
// one JSON line per scene with the engine's motion and the fields the test compares.
//
//   pimu_pet_painter <dir> < scenes.json
//
// A scene: {name, width, height (pixels), ratio, box: [w, h] (points), now (ms), random: [numbers],
// steps: [[op, ...args]], glow: {state, cx, cy, size} (optional, instead of a pet)}.
#include <cairo.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "pet/pet_drawing.hpp"
#include "pet/pet_engine.hpp"

namespace {

using nlohmann::json;
using pimu::pet_paint::PetEngine;

// A JSON null clears the field. A value that is neither null nor a string makes get() throw, and
// main reports it.
std::optional<std::string> optional_text(const json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

// Takes the three channels in array order and does not rescale them. The array must hold at least
// three numbers, because indexing a const json array does no bounds check.
pimu::pet_paint::Rgb colour(const json& v) {
    return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>()};
}

// Looks the page's name up in a table of member pointers and returns the address inside p, so the
// pointer is good only while p lives. Null means the name is not a plain number field, and
// set_fields then tries its other names.
double* number_field(PetEngine& p, const std::string& name) {
    static const std::pair<const char*, double PetEngine::*> table[] = {
        {"yaw", &PetEngine::yaw},
        {"pitch", &PetEngine::pitch},
        {"roll", &PetEngine::roll},
        {"tilt", &PetEngine::tilt},
        {"open", &PetEngine::open},
        {"sx", &PetEngine::sx},
        {"sy", &PetEngine::sy},
        {"ox", &PetEngine::ox},
        {"oy", &PetEngine::oy},
        {"tint", &PetEngine::tint},
        {"blush", &PetEngine::blush},
        {"es", &PetEngine::es},
        {"badgeS", &PetEngine::badge_s},
        {"outfitPresence", &PetEngine::outfit_presence},
        {"physDx", &PetEngine::phys_dx},
        {"physDy", &PetEngine::phys_dy},
        {"dancingLevel", &PetEngine::dancing_level},
        {"morph", &PetEngine::morph},
        {"slotH", &PetEngine::slot_h},
        {"slotHTarget", &PetEngine::slot_h_target},
        {"glass", &PetEngine::glass},
        {"particleOverhang", &PetEngine::particle_overhang},
        {"lookX", &PetEngine::look_x},
        {"lookY", &PetEngine::look_y},
        {"born", &PetEngine::born},
        {"tgEs", &PetEngine::tg_es},
    };
    for (const auto& [key, member] : table) {
        if (name == key) {
            return &(p.*member);
        }
    }
    return nullptr;
}

// Sets fields by the page engine's names.
void set_fields(PetEngine& p, const json& fields) {
    // The json object iterates its keys in sorted order, not in the order the script wrote them.
    // That is harmless here because no two names write the same member.
    for (const auto& [name, v] : fields.items()) {
        if (double* d = number_field(p, name)) {
            *d = v.get<double>();
        } else if (name == "isMini") {
            p.is_mini = v.get<bool>();
        } else if (name == "dancing") {
            p.dancing = v.get<bool>();
        } else if (name == "state") {
            p.state = v.get<std::string>();
            // row has to follow state. This branch writes both directly instead of going through
            // set_state, which the "setState" step uses.
            p.row = &pimu::pet_paint::pet_state_row(p.state);
        } else if (name == "outfit") {
            p.outfit = v.get<std::string>();
        } else if (name == "eyeOverride") {
            p.eye_override = optional_text(v);
            // An infinite end time, so no clock value a scene reaches can lie past it.
            p.eye_override_until = std::numeric_limits<double>::infinity();
        } else if (name == "col") {
            p.col = colour(v);
        } else if (name == "targetCol") {
            p.target_col = colour(v);
        } else if (name == "bodyColor") {
            p.body_color = v.is_null() ? std::nullopt : std::optional(colour(v));
        } else if (name == "badge") {
            p.badge = v.is_null() ? std::nullopt : std::optional(pimu::pet_paint::Badge{v["kind"], colour(v["color"])});
        } else if (name == "particles") {
            p.particles.clear();
            for (const auto& q : v) {
                // The values are matched by position, so this order must stay that of the
                // particle's own members.
                p.particles.push_back(
                    {q["type"], q["x"], q["y"], q["vx"], q["vy"], q["age"], q["life"], q["rotation"], q["size"]});
            }
        } else {
            // A misspelt name stops the run rather than leaving a default in place that would
            // surface only as a pixel difference.
            throw std::runtime_error("unknown field " + name);
        }
    }
}

// Runs `ms` of frames `step` ms apart on the scene's clock.
void run(PetEngine& p, double& now, double ms, double step) {
    // The last frame is cut to what remains: 40 ms in steps of 16 runs frames of 16, 16 and 8. A
    // duration of zero or less runs none. The step must be above zero, or left would never shrink.
    for (double left = ms; left > 0; left -= step) {
        const double dt = std::min(step, left);
        // The clock moves first, so an engine that asks for the time during update sees the end of
        // this frame. update takes seconds, so 16 ms is passed as 0.016.
        now += dt;
        p.update(dt / 1000);
    }
}

// The first element picks the operation and the rest are its arguments by position. Only the frame
// length of "run" (16 ms) and the flag of "setOutfit" (true) may be left out.
void apply(PetEngine& p, double& now, const json& step) {
    const std::string op = step[0];
    if (op == "set") {
        set_fields(p, step[1]);
    } else if (op == "run") {
        run(p, now, step[1], step.size() > 2 ? step[2].get<double>() : 16.0);
    } else if (op == "setState") {
        p.set_state(step[1].get<std::string>());
    } else if (op == "setOutfit") {
        p.set_outfit(step[1].get<std::string>(), step.size() > 2 ? step[2].get<bool>() : true);
    } else if (op == "setDancing") {
        p.set_dancing(step[1]);
    } else if (op == "triggerEmote") {
        p.trigger_emote(step[1].get<std::string>());
    } else if (op == "setPermanentEmote") {
        p.set_permanent_emote(optional_text(step[1]));
    } else if (op == "emit") {
        p.emit(step[1].get<std::string>(), step[2]);
    } else if (op == "blink") {
        p.blink();
    } else if (op == "squash") {
        p.squash();
    } else {
        throw std::runtime_error("unknown step " + op);
    }
}

// The entries of "numbers" carry no names, so their order is what a reader of the output depends
// on. Adding or moving one shifts those after it.
json snapshot(const PetEngine& p) {
    return {
        {"motion", pimu::pet_paint::motion_name(p.motion())},
        {"state", p.state},
        {"eye", pimu::pet_paint::eye_shape(p)},
        {"badge", p.badge ? json(p.badge->kind) : json(nullptr)},
        {"particles", p.particles.size()},
        {"numbers",
         {p.yaw, p.pitch, p.roll, p.tilt, p.open, p.sx, p.sy, p.ox, p.oy, p.tint, p.blush, p.es, p.badge_s, p.col[0],
          p.col[1], p.col[2], p.phys_dx, p.phys_dy, p.dancing_level}},
    };
}

json paint_scene(const json& scene, const std::string& dir) {
    const int width = scene["width"];
    const int height = scene["height"];
    const double ratio = scene["ratio"];
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    auto* cr = cairo_create(surface);
    // Everything after this is drawn in points: at ratio 2, a box 100 points wide covers 200
    // pixels.
    cairo_scale(cr, ratio, ratio);
    json out = {{"name", scene["name"]}};
    // A glow scene builds no engine, so it needs no clock, random list, box or steps, and its
    // output line has no "engine" entry.
    if (scene.contains("glow")) {
        const auto& g = scene["glow"];
        pimu::pet_paint::paint_glow(cr, g["state"].get<std::string>(), g["cx"], g["cy"], g["size"]);
    } else {
        double now = scene["now"];
        const std::vector<double> numbers = scene["random"];
        std::size_t next = 0;
        // Both callbacks capture by reference: the engine sees each change run makes to now, and
        // next counts draws across the whole scene. Three numbers are handed out as 0, 1, 2, 0 and
        // so on, so one extra draw shifts all later ones. The list must not be empty if the engine
        // draws, as its size is the divisor.
        PetEngine pet(
            {.now = [&now] { return now; }, .random = [&numbers, &next] { return numbers[next++ % numbers.size()]; }});
        for (const auto& step : scene["steps"]) {
            apply(pet, now, step);
        }
        const double w = scene["box"][0];
        const double h = scene["box"][1];
        // Works on the same cairo context as paint_pet, so it has to come first to affect how the
        // pet is drawn.
        pimu::pet_paint::apply_dance(cr, pet, w, h);
        pimu::pet_paint::paint_pet(cr, pet, w, h);
        out["engine"] = snapshot(pet);
    }
    cairo_destroy(cr);
    const std::string file = dir + "/" + scene["name"].get<std::string>() + ".png";
    // When cairo cannot create a surface it returns one in an error state, not null, and drawing
    // on it does nothing. A bad width or height therefore first shows in this status.
    const auto status = cairo_surface_write_to_png(surface, file.c_str());
    // Released before the status is checked, so a failed write frees it too.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error("cannot write " + file);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pimu_pet_painter <dir> < scenes.json\n");
        return 2;
    }
    try {
        // The whole input is parsed before any painting, so malformed JSON writes no images. A
        // scene that fails later leaves the images of the scenes before it in place.
        const json scenes = json::parse(std::cin);
        for (const auto& scene : scenes) {
            std::cout << paint_scene(scene, argv[1]).dump() << "\n";
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pimu_pet_painter: %s\n", e.what());
        return 1;
    }
    return 0;
}
