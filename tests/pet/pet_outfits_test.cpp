// The outfits' painter apart from the pictures (tests/web/pet_outfit_pixels.test.mjs holds those
// against the page's): which outfit the pet wears on which date, which part of an outfit paints on
// which side of the body, how much of it shows and when the whole picture rolls.
#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pet/pet_outfits.hpp"

namespace paint = pimu::pet_paint;
using namespace std::chrono_literals;

namespace {

struct SeasonCase {
    int year;
    int month;
    int day;
    std::string_view outfit;
};

// The edges of every season; Easter Sunday was on 5 April 2026, 20 April 2025 and 31 March 2024.
constexpr SeasonCase seasons[] = {
    {2026, 12, 31, "partyHat"},  {2027, 1, 1, "partyHat"},   {2027, 1, 2, "partyHat"},   {2027, 1, 3, "none"},
    {2026, 11, 30, "none"},      {2026, 12, 1, "santaHat"},  {2026, 12, 26, "santaHat"}, {2026, 12, 27, "none"},
    {2026, 9, 30, "none"},       {2026, 10, 1, "witchHat"},  {2026, 11, 1, "witchHat"},  {2026, 11, 2, "none"},
    {2026, 4, 2, "none"},        {2026, 4, 3, "bunnyEars"},  {2026, 4, 6, "bunnyEars"},  {2026, 4, 7, "none"},
    {2025, 4, 18, "bunnyEars"},  {2025, 4, 21, "bunnyEars"}, {2025, 4, 22, "none"},      {2024, 3, 29, "bunnyEars"},
    {2024, 4, 1, "bunnyEars"},   {2024, 3, 28, "none"},      {2026, 6, 20, "none"},      {2026, 6, 21, "sunglasses"},
    {2026, 8, 31, "sunglasses"}, {2026, 9, 1, "none"},       {2026, 2, 14, "none"},
};

TEST(PetOutfits, SeasonFollowsTheCalendar) {
    for (const SeasonCase& c : seasons) {
        EXPECT_EQ(paint::season_outfit(c.year, c.month, c.day), c.outfit) << c.year << "-" << c.month << "-" << c.day;
    }
}

// Restores TZ when the case ends.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        if (const char* was = std::getenv("TZ")) {
            saved_ = was;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(PetOutfits, AutoWearsTheSeasonOfTheLocalDate) {
    // 30 December 2026, 23:30 UTC: still the 30th in UTC, already New Year's Eve fourteen hours east.
    const auto moment = std::chrono::sys_days{std::chrono::year{2026} / 12 / 30} + 23h + 30min;
    {
        LocalZone zone("UTC0");
        EXPECT_EQ(paint::effective_outfit("auto", moment), "none");
        EXPECT_EQ(paint::effective_outfit("not an outfit", moment), "none");
        EXPECT_EQ(paint::effective_outfit("crown", moment), "crown");
        EXPECT_EQ(paint::effective_outfit("none", moment), "none");
    }
    LocalZone zone("EAST-14");
    EXPECT_EQ(paint::effective_outfit("auto", moment), "partyHat");
    EXPECT_EQ(paint::effective_outfit("", moment), "partyHat");
    EXPECT_EQ(paint::effective_outfit("bunnyEars", moment), "bunnyEars");
}

TEST(PetOutfits, EveryWardrobeOutfitIsValid) {
    for (std::string_view id : paint::outfit_ids) {
        EXPECT_EQ(paint::valid_outfit(id), id);
    }
    EXPECT_EQ(paint::valid_outfit("none"), "none");
    EXPECT_EQ(paint::valid_outfit("Crown"), "auto");
}

// Whether painting one part leaves any pixel on a clear surface.
bool paints(std::string_view outfit, std::string_view part, double yaw, const paint::OutfitPose& pose) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 120, 120);
    cairo_t* cr = cairo_create(surface);
    cairo_translate(cr, 60, 70);
    paint::HeadGeometry head(30, yaw, 0);
    head.eyes = paint::eye_places(30, yaw, 0, 0, 0, true);
    paint::paint_outfit_part(cr, outfit, part, head, pose);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int size = cairo_image_surface_get_stride(surface) * 120;
    bool any = false;
    for (int i = 0; i < size && !any; i++) {
        any = data[i] != 0;
    }
    cairo_surface_destroy(surface);
    return any;
}

struct PartCase {
    std::string_view outfit;
    double yaw;
    bool rear;
    bool front;
};

// Hats sit in front, ears stand behind, the crown and the witch hat have both halves, face pieces go
// behind the body once it faces away.
constexpr PartCase parts[] = {
    {"partyHat", 0, false, true},     {"beanie", 0, false, true},    {"santaHat", 0, false, true},
    {"crown", 0, true, true},         {"witchHat", 0, true, true},   {"bunnyEars", 0, true, false},
    {"scarf", 0, false, true},        {"scarf", 2.6, true, false},   {"bow", 0, false, true},
    {"pumpkin", 0, false, true},      {"pumpkin", 3.0, true, false}, {"sunglasses", 0, false, true},
    {"roundGlasses", 0, false, true}, {"none", 0, false, false},     {"auto", 0, false, false},
};

TEST(PetOutfits, EachPartPaintsOnItsSideOfTheBody) {
    for (const PartCase& c : parts) {
        EXPECT_EQ(paints(c.outfit, "rear", c.yaw, {}), c.rear) << c.outfit << " rear, yaw " << c.yaw;
        EXPECT_EQ(paints(c.outfit, "front", c.yaw, {}), c.front) << c.outfit << " front, yaw " << c.yaw;
    }
}

TEST(PetOutfits, AnOutfitAlmostGonePaintsNothing) {
    EXPECT_FALSE(paints("crown", "front", 0, {1, 0.004}));
    EXPECT_TRUE(paints("crown", "front", 0, {1, 0.006}));
    EXPECT_TRUE(paints("beanie", "front", 0, {0, 0.5}));
}

TEST(PetOutfits, VisibilityMeltsWithTheBoxAndGrowsWithPresence) {
    struct Case {
        double morph;
        double presence;
        double visibility;
    };
    for (const Case& c : {Case{0, 1, 1}, Case{0, 0.2, 0.5}, Case{0, 0, 0}, Case{0.3, 1, 1}, Case{0.4, 1, 0.5},
                          Case{0.5, 1, 0}, Case{1, 1, 0}, Case{0.4, 0.2, 0.25}}) {
        EXPECT_NEAR(paint::outfit_visibility(c.morph, c.presence), c.visibility, 1e-12)
            << "morph " << c.morph << ", presence " << c.presence;
    }
}

TEST(PetOutfits, OnlyAWornOutfitOnAFullPetRollsThePicture) {
    EXPECT_TRUE(paint::rolls_rigidly("crown", false, 0.2));
    EXPECT_FALSE(paint::rolls_rigidly("crown", true, 0.2));
    EXPECT_FALSE(paint::rolls_rigidly("none", false, 0.2));
    EXPECT_FALSE(paint::rolls_rigidly("crown", false, 0));
}

}  // namespace
