/*
 * Turns the page's JSON description of its compact bar into the platform's structure, and passes
 * each step of the hand-over to the window. Each step looks up the window's bar host anew; without
 * one, nothing happens and the answer is false or null, so the page can carry on alone. The page's
 * turn number goes along unchanged with each step that has one, and no state is kept here. Poses
 * and carried data cross the boundary as JSON text, written with dump() on the way in and parsed
 * without exceptions on the way back.
 */
#include "island/compact_bar.hpp"

#include <algorithm>

#include "island/island.hpp"

namespace pimu::island {

namespace {

using Json = nlohmann::ordered_json;

double number_or(const Json& doc, const char* key, double fallback) {
    auto it = doc.find(key);
    // A number sent as text, such as "12", counts as the wrong kind and gives the fallback; it is
    // not converted.
    return it != doc.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string text_or(const Json& doc, const char* key, const char* fallback) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Gives a pet only when it can be drawn: the value must be an object and its size above 0. Other
// bad fields fall back one by one, so a pet with an unknown color is kept and just has none set.
std::optional<platform::BarPet> read_pet(const Json& doc) {
    if (!doc.is_object())
        return std::nullopt;
    platform::BarPet pet;
    pet.x = number_or(doc, "x", 0);
    pet.y = number_or(doc, "y", 0);
    pet.size = number_or(doc, "size", 0);
    pet.state = text_or(doc, "state", "idle");
    pet.outfit = text_or(doc, "outfit", "none");
    auto dancing = doc.find("dancing");
    pet.dancing = dancing != doc.end() && dancing->is_boolean() && dancing->get<bool>();
    auto color = doc.find("color");
    // All three parts must be numbers, or the color is left unset as a whole. The range from 0 to
    // 1 is not enforced here.
    if (color != doc.end() && color->is_array() && color->size() == 3 &&
        std::all_of(color->begin(), color->end(), [](const Json& c) { return c.is_number(); }))
        pet.color = platform::BarColor{(*color)[0].get<double>(), (*color)[1].get<double>(), (*color)[2].get<double>()};
    // The pose stays text from here on; take_bar_back parses such text again on the way to the
    // page.
    if (auto pose = doc.find("pose"); pose != doc.end() && pose->is_object())
        pet.pose = pose->dump();
    // A missing size was read as 0 and ends here too. Written as a negation so that a size that is
    // not a number would also be refused.
    if (!(pet.size > 0))
        return std::nullopt;
    return pet;
}

platform::CompactBarHost* host_of(platform::Shell& shell) {
    // Gives null both when the shell has no windows object and when that object cannot draw bars,
    // so callers need just one test.
    return dynamic_cast<platform::CompactBarHost*>(shell.windows());
}

}  // namespace

std::optional<platform::CompactBar> read_bar(const Json& doc) {
    if (!doc.is_object())
        return std::nullopt;
    // The box is the one part without defaults: a bar with three of the four numbers is refused,
    // since a guessed edge would put it in the wrong place.
    for (const char* key : {"x", "y", "width", "height"})
        if (!doc.contains(key) || !doc[key].is_number())
            return std::nullopt;
    platform::CompactBar bar;
    bar.page_width = number_or(doc, "pageWidth", bar.page_width);
    bar.island = {doc["x"].get<double>(), doc["y"].get<double>(), doc["width"].get<double>(),
                  doc["height"].get<double>()};
    bar.radius = number_or(doc, "radius", 0);
    if (auto motion = doc.find("motion"); motion != doc.end() && motion->is_object()) {
        auto& how = bar.motion;
        // Unknown kinds read as "jump", so a page that names a motion this code doesn't know still
        // gets its bar, moved at once.
        const std::string kind = text_or(*motion, "kind", "jump");
        how.kind = kind == "curve"    ? platform::ShapeMotion::Kind::curve
                   : kind == "spring" ? platform::ShapeMotion::Kind::spring
                                      : platform::ShapeMotion::Kind::jump;
        // A negative time becomes 0: "ms" of -50 gives 0, and a missing one keeps the structure's
        // default.
        how.duration_ms = std::max(0.0, number_or(*motion, "ms", how.duration_ms));
        // A spring without a period or damping that can settle moves at once.
        how.period = number_or(*motion, "period", how.period);
        how.damping = number_or(*motion, "damping", how.damping);
        if (how.kind == platform::ShapeMotion::Kind::spring && !(how.period > 0 && how.damping > 0))
            how.kind = platform::ShapeMotion::Kind::jump;
    }
    if (auto pet = doc.find("pet"); pet != doc.end())
        bar.pet = read_pet(*pet);
    // Unreadable minis are skipped one at a time, so of three with one lacking a size, two remain
    // in their order.
    if (auto minis = doc.find("minis"); minis != doc.end() && minis->is_array())
        for (const auto& m : *minis)
            if (auto mini = read_pet(m))
                bar.minis.push_back(std::move(*mini));
    return bar;
}

bool hand_bar_over(platform::Shell& shell, const Json& doc, unsigned turn) {
    auto* host = host_of(shell);
    auto bar = read_bar(doc);
    if (!host || !bar || !host->draws_bars(window_label))
        return false;
    host->hand_bar_over(window_label, std::move(*bar), turn);
    return true;
}

Json take_bar_back(platform::Shell& shell, unsigned turn) {
    auto* host = host_of(shell);
    auto taken = host ? host->take_bar_back(window_label, turn) : platform::CompactBarHost::TakenBack{};
    if (!taken.shape)
        return nullptr;
    // With exceptions turned off, broken or empty text gives a discarded value, which is not an
    // object and so becomes null below. The shape is still answered then.
    Json pose = Json::parse(taken.pose, nullptr, false);
    const auto& s = *taken.shape;
    return Json{{"pose", pose.is_object() ? pose : Json(nullptr)},
                {"shape",
                 {{"width", s.width},
                  {"height", s.height},
                  {"radius", s.radius},
                  {"widthSpeed", s.width_speed},
                  {"heightSpeed", s.height_speed},
                  {"radiusSpeed", s.radius_speed}}}};
}

void show_bar_page(platform::Shell& shell, unsigned turn) {
    if (auto* host = host_of(shell))
        host->show_page(window_label, turn);
}

void bar_page_drew(platform::Shell& shell, unsigned turn) {
    if (auto* host = host_of(shell))
        host->page_drew(window_label, turn);
}

bool renew_page(platform::Shell& shell, unsigned turn, std::uint64_t received, const Json& carried) {
    auto* host = host_of(shell);
    return host && host->renew_page(window_label, turn, received, carried.dump());
}

Json carried_over(platform::Shell& shell) {
    auto* host = host_of(shell);
    auto text = host ? host->carried_over(window_label) : std::string();
    Json carried = Json::parse(text, nullptr, false);
    // Text that is empty, broken or not an object all come out as null, so the page has one case
    // to test for "nothing handed on".
    return carried.is_object() ? carried : Json(nullptr);
}

}  // namespace pimu::island
