#include "pet/compact_bar.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <cairo.h>
#include <nlohmann/json.hpp>

#include "pet/pet_drawing.hpp"

namespace pimu::pet {

namespace {

using platform::BarMotion;
using platform::BarPet;
using platform::CompactBar;

// Room below the island pet's body for its particles, in points (as the page keeps it).
constexpr double particle_overhang = 40;
// The box a pet is drawn in: its body is 0.6 of it, the rest room for its glow and particles.
constexpr double body_share = 0.6;

BarMotion bar_motion(pet_paint::Motion m) {
    switch (m) {
        case pet_paint::Motion::still:
            return BarMotion::still;
        case pet_paint::Motion::idle:
            return BarMotion::idle;
        case pet_paint::Motion::blink:
            return BarMotion::blink;
        case pet_paint::Motion::lively:
            return BarMotion::lively;
    }
    return BarMotion::lively;
}

BarMotion livelier(BarMotion a, BarMotion b) {
    return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

// A pet on the bar and the engine that moves it. The engine stays where it was made: its timers
// hold on to it.
struct Placed {
    BarPet place;
    std::unique_ptr<pet_paint::PetEngine> engine;
};

void follow(Placed& p, const BarPet& place) {
    p.place = place;
    p.engine->set_body_color(place.color);
    p.engine->set_state(place.state);
    p.engine->set_outfit(place.outfit);
    p.engine->set_dancing(place.dancing);
}

// A pose as the page's engine writes it: {name: number, ..., col: [r, g, b]}.
pet_paint::Pose read_pose(const std::string& text) {
    pet_paint::Pose pose;
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object())
        return pose;
    for (const auto& [name, value] : doc.items()) {
        if (value.is_number())
            pose.fields.emplace_back(name, value.get<double>());
    }
    if (auto col = doc.find("col"); col != doc.end() && col->is_array() && col->size() == 3 &&
                                    std::ranges::all_of(*col, [](const auto& c) { return c.is_number(); }))
        pose.col = pet_paint::Rgb{(*col)[0].get<double>(), (*col)[1].get<double>(), (*col)[2].get<double>()};
    return pose;
}

std::string write_pose(const pet_paint::Pose& pose) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [name, value] : pose.fields)
        doc[name] = value;
    if (pose.col)
        doc["col"] = *pose.col;
    return doc.dump();
}

// The bottom corners rounded, the top edge flat against the screen's, as the page draws it.
void island_path(cairo_t* cr, const platform::Frame& f, double radius) {
    double r = std::clamp(radius, 0.0, std::min(f.width / 2, f.height));
    cairo_new_path(cr);
    cairo_move_to(cr, f.x, f.y);
    cairo_line_to(cr, f.x + f.width, f.y);
    cairo_arc(cr, f.x + f.width - r, f.y + f.height - r, r, 0, std::numbers::pi / 2);
    cairo_arc(cr, f.x + r, f.y + f.height - r, r, std::numbers::pi / 2, std::numbers::pi);
    cairo_close_path(cr);
}

class Painter final : public platform::BarPainter {
public:
    explicit Painter(pet_paint::EngineOptions options) : m_options(std::move(options)) {}

    void set_bar(const CompactBar& bar) override {
        m_layout = bar;
        m_bar = bar;
        if (bar.pet) {
            if (!m_pet) {
                m_pet = std::make_unique<Placed>(Placed{*bar.pet, std::make_unique<pet_paint::PetEngine>(m_options)});
                m_pet->engine->particle_overhang = particle_overhang;
                // Handed over, the page's pet already wears its outfit as far as its pose says: this one
                // takes it on as it stands rather than putting it on from nothing.
                if (!bar.pet->pose.empty())
                    m_pet->engine->set_outfit(bar.pet->outfit, false);
            }
            follow(*m_pet, *bar.pet);
            // A first hand-over: the pet goes on from where the page's left it.
            if (!bar.pet->pose.empty())
                m_pet->engine->adopt_pose(read_pose(bar.pet->pose));
        }
        // A bar without its pet (folded) keeps the pet's engine as it was, as the page keeps its own:
        // it shows again as it left, in its outfit.

        // A mini pet keeps its engine at its place on the bar, whatever pill it stands for next (a
        // new colour fades in as on the page); a new place starts afresh.
        std::vector<Placed> minis;
        for (std::size_t i = 0; i < bar.minis.size(); ++i) {
            if (i < m_minis.size())
                minis.push_back(std::move(m_minis[i]));
            else {
                minis.push_back(Placed{bar.minis[i], std::make_unique<pet_paint::PetEngine>(m_options)});
                minis.back().engine->set_mini(true);
            }
            follow(minis.back(), bar.minis[i]);
        }
        m_minis = std::move(minis);
        look();
    }

    void set_shape(const platform::Frame& island, double radius) override {
        m_bar = platform::shaped(m_layout, island, radius);
        if (m_pet && m_bar.pet) {
            m_pet->place.x = m_bar.pet->x;
            m_pet->place.y = m_bar.pet->y;
        }
        for (std::size_t i = 0; i < m_minis.size() && i < m_bar.minis.size(); ++i) {
            m_minis[i].place.x = m_bar.minis[i].x;
            m_minis[i].place.y = m_bar.minis[i].y;
        }
        look();
    }

    void set_pointer(double x, double y) override {
        m_pointer_x = x;
        m_pointer_y = y;
        look();
    }

    BarMotion step(double dt) override {
        BarMotion motion = BarMotion::still;
        if (shows_pet()) {
            m_pet->engine->update(dt);
            motion = bar_motion(m_pet->engine->motion());
        }
        for (auto& m : m_minis) {
            m.engine->update(dt);
            motion = livelier(motion, bar_motion(m.engine->motion()));
        }
        return motion;
    }

    bool follows_pointer() const override { return shows_pet(); }

    void paint(cairo_t* cr) const override {
        cairo_save(cr);
        if (!paint_base_from_copy(cr))
            paint_base(cr);
        island_path(cr, m_bar.island, m_bar.radius);
        clip_on_its_way(cr);
        if (shows_pet()) {
            in_pet_box(cr, *m_pet, particle_overhang, [&] {
                pet_paint::paint_trimmings(cr, *m_pet->engine, pet_box(*m_pet), pet_box(*m_pet) + particle_overhang);
            });
        }
        for (const auto& m : m_minis)
            in_pet_box(cr, m, 0, [&] { pet_paint::paint_pet(cr, *m.engine, pet_box(m), pet_box(m)); });
        cairo_restore(cr);
    }

    std::string pet_pose() const override { return m_pet ? write_pose(m_pet->engine->pose()) : std::string(); }

private:
    // What the bar draws before anything that moves by itself: the black shape and the island pet's
    // body, which rest while the pet does (its badge and particles go on over it).
    struct BaseLook {
        std::array<double, 4> island{};  // x, y, width, height
        double radius = 0;
        bool with_pet = false;
        double pet_x = 0, pet_y = 0, pet_size = 0;
        pet_paint::BodyLook body;
        bool operator==(const BaseLook&) const = default;
    };

    static double pet_box(const Placed& p) { return p.place.size / body_share; }

    // Runs `paint` with the user space moved to the pet's box, swaying with its dance.
    template <typename Paint>
    static void in_pet_box(cairo_t* cr, const Placed& p, double above, Paint paint) {
        double box = pet_box(p);
        cairo_save(cr);
        cairo_translate(cr, p.place.x - box / 2, p.place.y - box / 2 - above);
        pet_paint::apply_dance(cr, *p.engine, box, box + above);
        paint();
        cairo_restore(cr);
    }

    void paint_base(cairo_t* cr) const {
        cairo_save(cr);
        island_path(cr, m_bar.island, m_bar.radius);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_fill_preserve(cr);
        clip_on_its_way(cr);
        if (shows_pet()) {
            in_pet_box(cr, *m_pet, particle_overhang, [&] {
                pet_paint::paint_body(cr, *m_pet->engine, pet_box(*m_pet), pet_box(*m_pet) + particle_overhang);
            });
        }
        cairo_restore(cr);
    }

    // On its way the shape is smaller or larger than the bar its pets were laid out for: they show
    // only inside it, as they come out of it or go into it, never on the bare desktop. Takes the
    // shape's path, laid already.
    void clip_on_its_way(cairo_t* cr) const {
        if (on_its_way())
            cairo_clip(cr);
        else
            cairo_new_path(cr);
    }

    [[nodiscard]] BaseLook base_look() const {
        const auto& f = m_bar.island;
        BaseLook look{{f.x, f.y, f.width, f.height}, m_bar.radius};
        if (shows_pet()) {
            look.with_pet = true;
            look.pet_x = m_pet->place.x;
            look.pet_y = m_pet->place.y;
            look.pet_size = m_pet->place.size;
            look.body = pet_paint::body_look(*m_pet->engine, pet_box(*m_pet), pet_box(*m_pet) + particle_overhang);
        }
        return look;
    }

    // Where the base may draw, in whole points of the bar: the shape, and the island pet's box with
    // as much again around it for what its outfit may reach.
    [[nodiscard]] cairo_rectangle_int_t base_extent() const {
        double x0 = m_bar.island.x - 2, y0 = m_bar.island.y - 2;
        double x1 = m_bar.island.x + m_bar.island.width + 2, y1 = m_bar.island.y + m_bar.island.height + 2;
        if (shows_pet()) {
            const auto& p = m_pet->place;
            double box = pet_box(*m_pet);
            x0 = std::min(x0, p.x - box);
            x1 = std::max(x1, p.x + box);
            y0 = std::min(y0, p.y - box - particle_overhang);
            y1 = std::max(y1, p.y + box);
        }
        int x = static_cast<int>(std::floor(x0)), y = static_cast<int>(std::floor(y0));
        return {x, y, static_cast<int>(std::ceil(x1)) - x, static_cast<int>(std::ceil(y1)) - y};
    }

    // The base at rest is painted once into a picture of the target's kind and copied from there
    // while it stays as it was: the same operations on the same kind of surface give the same
    // pixels, and a copy by whole pixels onto the cleared target keeps them. Whatever could make the
    // copy differ (a moving shape or a dancing pet, a scaled or rotated target, a target that keeps
    // no alpha) paints the base anew instead. Answers whether the base was copied.
    bool paint_base_from_copy(cairo_t* cr) const {
        cairo_surface_t* target = cairo_get_target(cr);
        double sx = 0, sy = 0;
        cairo_surface_get_device_scale(target, &sx, &sy);
        cairo_matrix_t m;
        cairo_get_matrix(cr, &m);
        bool whole_pixels = sx == 1 && sy == 1 && m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 &&
                            m.x0 == std::floor(m.x0) && m.y0 == std::floor(m.y0);
        bool dancing = shows_pet() && m_pet->engine->dancing_level > 0.001;
        if (!whole_pixels || dancing || on_its_way() || cairo_surface_get_content(target) != CAIRO_CONTENT_COLOR_ALPHA)
            return false;
        BaseLook look = base_look();
        cairo_rectangle_int_t extent = base_extent();
        bool kept = m_base && m_base_look == look && m_base_kind == cairo_surface_get_type(target) &&
                    m_base_device == cairo_surface_get_device(target);
        if (!kept && !repaint_base(target, look, extent))
            return false;
        cairo_set_source_surface(cr, m_base.get(), m_base_at.x, m_base_at.y);
        cairo_rectangle(cr, m_base_at.x, m_base_at.y, m_base_at.width, m_base_at.height);
        cairo_fill(cr);
        return true;
    }

    bool repaint_base(cairo_surface_t* target, const BaseLook& look, const cairo_rectangle_int_t& extent) const {
        m_base.reset(cairo_surface_create_similar(target, CAIRO_CONTENT_COLOR_ALPHA, extent.width, extent.height));
        if (cairo_surface_status(m_base.get()) != CAIRO_STATUS_SUCCESS) {
            m_base.reset();
            return false;
        }
        cairo_t* base = cairo_create(m_base.get());
        cairo_translate(base, -extent.x, -extent.y);
        paint_base(base);
        cairo_destroy(base);
        m_base_look = look;
        m_base_at = extent;
        m_base_kind = cairo_surface_get_type(target);
        m_base_device = cairo_surface_get_device(target);
        return true;
    }

    [[nodiscard]] bool shows_pet() const { return m_pet && m_bar.pet; }
    [[nodiscard]] bool on_its_way() const {
        return std::abs(m_bar.island.width - m_layout.island.width) > 0.5 ||
               std::abs(m_bar.island.height - m_layout.island.height) > 0.5;
    }

    // The island pet looks towards the pointer as the page's does.
    void look() {
        if (!m_pet)
            return;
        m_pet->engine->look_x = std::tanh((m_pointer_x - m_pet->place.x) / 260);
        m_pet->engine->look_y = -std::tanh((m_pointer_y - m_pet->place.y) / 200);
    }

    pet_paint::EngineOptions m_options;
    CompactBar m_layout;  // as the page laid it out
    CompactBar m_bar;     // as drawn now, its shape on its way to the layout's
    std::unique_ptr<Placed> m_pet;
    std::vector<Placed> m_minis;
    double m_pointer_x = -1e4, m_pointer_y = -1e4;
    struct SurfaceDrop {
        void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    };
    mutable std::unique_ptr<cairo_surface_t, SurfaceDrop> m_base;  // the base at rest, painted once
    mutable BaseLook m_base_look;
    mutable cairo_rectangle_int_t m_base_at{};
    mutable cairo_surface_type_t m_base_kind{};
    mutable cairo_device_t* m_base_device = nullptr;
};

}  // namespace

std::unique_ptr<platform::BarPainter> make_bar_painter(pet_paint::EngineOptions options) {
    return std::make_unique<Painter>(std::move(options));
}

}  // namespace pimu::pet
