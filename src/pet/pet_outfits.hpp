// The pet's outfits painted with cairo, the same pictures as the pages' canvas draws, and the small 3D
// head model they sit on. Each outfit is drawn from rings of the head (horizontal sections of a
// superellipsoid) projected with the pet's yaw and pitch, so hats and glasses turn with the head; the
// accessory lag (phys_dx, phys_dy) swings tips, pompoms and ends.
// Coordinates are the body's own: origin at the body centre, y down, after tilt and squash; the caller
// sets that transform on the cairo context before painting a part.
#pragma once

#include <cairo.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace pimu::pet_paint {

// Every outfit the wardrobe offers besides "auto" and "none", in the wardrobe's order.
inline constexpr std::array<std::string_view, 11> outfit_ids{
    "partyHat", "beanie",   "crown",   "sunglasses", "roundGlasses", "bow",
    "scarf",    "witchHat", "pumpkin", "santaHat",   "bunnyEars",
};

// A head point on the canvas: x, y in the body's coordinates, d its depth (towards the viewer is
// positive), t the ring angle it was made at (rings only).
struct Projected {
    double x = 0;
    double y = 0;
    double d = 0;
    double t = 0;
};

// Where one eye sits on the head and how its turn squeezes it (n: -1 left, 1 right).
struct EyePlace {
    int n = 0;
    double h = 0;
    double f = 0;
    double x = 0;
    double y = 0;
    double kx = 1;
    double ky = 1;
};

// The two eyes, left then right; an eye turned away is none.
using EyePlaces = std::array<std::optional<EyePlace>, 2>;

// The eyes of a body of radius `r` (the body painter draws them there; glasses sit on them).
// `rigid`: the whole picture rolls, so the eyes do not go round on their own.
[[nodiscard]] EyePlaces eye_places(double r, double yaw, double pitch, double roll, double morph, bool rigid);

class HeadGeometry {
public:
    HeadGeometry(double r, double yaw, double pitch, double phys_dx = 0, double phys_dy = 0);

    // A head point (y up, z towards the viewer) on the canvas.
    [[nodiscard]] Projected project(double x, double y, double z) const;
    // The ring radius at height e of a head scaled by `scale`; zero at and past the poles.
    [[nodiscard]] static double radius(double e, double scale = 1);
    // The ring at height e: `count` points from -pi (inclusive; with `closed_end` the last reaches +pi).
    [[nodiscard]] std::vector<Projected> ring(double e, double scale = 1, int count = 120,
                                              bool closed_end = false) const;
    // The indices of the half of a closed ring between its leftmost and rightmost points that lies
    // nearer the viewer, from left to right.
    [[nodiscard]] std::vector<std::size_t> front_indices(const std::vector<Projected>& pts) const;
    [[nodiscard]] std::vector<Projected> front_arc(const std::vector<Projected>& pts) const;
    // Appends to the current path everything above the front arc of a ring (for clipping a cap).
    void cap_region(cairo_t* cr, double e, double scale) const;
    // Appends the head's silhouette, a superellipse, to the current path.
    void outline(cairo_t* cr, double scale = 1) const;
    [[nodiscard]] bool facing_away() const;

    double r;
    double rx;
    double ry;
    double yaw;
    double pitch;
    double phys_dx;
    double phys_dy;
    bool tiny;  // below 16 px of radius the small details are left out
    // Where the eyes are; glasses sit on them. The body painter fills this in from eye_places.
    EyePlaces eyes{};

private:
    double cos_yaw_;
    double sin_yaw_;
    double cos_tip_;
    double sin_tip_;
};

// What the outfit reads off the pet for one frame.
struct OutfitPose {
    double presence = 1;    // how far the outfit has come in, 0..1: hats drop in, glasses slide up
    double visibility = 1;  // outfit_visibility(): the whole outfit fades as one at this alpha
};

// How much of the outfit shows: it melts away while the body turns into a box (morph) and grows in
// with its presence.
[[nodiscard]] double outfit_visibility(double morph, double presence);

// A worn outfit makes the whole picture roll; otherwise only the eyes go round.
[[nodiscard]] bool rolls_rigidly(std::string_view outfit, bool is_mini, double roll);

// Paints one part, "rear" (before the body) or "front" (after the eyes), of `outfit` on `head`.
// Unknown outfits, "none" and a visibility under 0.005 paint nothing.
void paint_outfit_part(cairo_t* cr, std::string_view outfit, std::string_view part, const HeadGeometry& head,
                       const OutfitPose& pose);

// The outfit id as chosen, or "auto" for anything that is not one.
[[nodiscard]] std::string_view valid_outfit(std::string_view chosen);
// The outfit the season calls for on a calendar date (month 1-12).
[[nodiscard]] std::string_view season_outfit(int year, int month, int day);
// What the pet wears: the chosen outfit, or for "auto" (and anything unknown) the season's on the
// local date of `now`.
[[nodiscard]] std::string_view effective_outfit(std::string_view chosen, std::chrono::system_clock::time_point now);

}  // namespace pimu::pet_paint
