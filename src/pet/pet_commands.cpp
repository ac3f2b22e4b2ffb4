/*
 * Turns the page's calls about the pet into calls on the desktop's state and their answers into
 * JSON. Each handler reads its arguments, hands the work to info, set_asleep, follow_outline or
 * the flight and drag functions, and wraps what comes back. The flight and drag handlers look the
 * state up through desktop_of and answer without it when there is none; the outline handler checks
 * and trims the page's numbers before anything else sees them.
 */
#include "pet/pet_commands.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "pet/drag.hpp"
#include "pet/flights.hpp"

namespace pimu::desktop {

namespace {

using commands::Output;
using commands::Result;

std::shared_ptr<Desktop> desktop_of(const commands::Call& call) {
    return call.app().state<Desktop>();
}

// JSON has no NaN or infinity, so such a coordinate goes out as null.
nlohmann::ordered_json number(double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result desktop_pudlet_info(commands::Call& call) {
    return Output::json(info(call.app(), *call.state<Desktop>("desktop")));
}

Result desktop_pudlet_set_asleep(commands::Call& call) {
    set_asleep(call.app(), *call.state<Desktop>("desktop"), call.boolean("asleep"));
    return Output::null();
}

Result desktop_pudlet_outline(commands::Call& call) {
    // At most a few runs in every row of the box; anything else is not an outline.
    constexpr std::size_t most = 3 * 16 * static_cast<std::size_t>(box);
    // Runs come as one flat list of triples, at most 16 for each row of the box; a wrong shape
    // refuses the whole list.
    const auto& runs = call.value("outline").value("runs", nlohmann::json::array());
    if (!runs.is_array() || runs.size() % 3 != 0 || runs.size() > most)
        return Output::json(false);
    std::vector<platform::Frame> rows;
    rows.reserve(runs.size() / 3);
    for (std::size_t i = 0; i < runs.size(); i += 3) {
        if (!runs[i].is_number() || !runs[i + 1].is_number() || !runs[i + 2].is_number())
            return Output::json(false);
        // An x past the right edge clamps to box, which leaves a width of 0, and the run is
        // dropped below.
        double x = std::clamp(runs[i].get<double>(), 0.0, box), y = runs[i + 1].get<double>();
        double width = std::min(runs[i + 2].get<double>(), box - x);
        // Written as negations so that a NaN in y or width drops the run too.
        if (!(y >= 0 && y < box) || !(width > 0))
            continue;
        rows.push_back({x, y, width, 1});
    }
    // The page hears how its outline is used: a window cut to it shows the pet whole at once (a
    // fade would show it dark against the black around it).
    switch (follow_outline(call.app(), std::move(rows))) {
        case OutlineUse::cut:
            return Output::json(true);
        case OutlineUse::fit:
            return Output::json("fit");
        case OutlineUse::none:
            break;
    }
    return Output::json(false);
}

Result desktop_pudlet_fly_out(commands::Call& call) {
    auto d = desktop_of(call);
    // A call without "anywhere" counts as false.
    bool anywhere = call.has("anywhere") && call.boolean("anywhere");
    return Output::json(d && fly_out(call.app(), d, anywhere));
}

Result desktop_pudlet_fly_home(commands::Call& call) {
    auto d = desktop_of(call);
    // With no desktop the pet counts as home already, so the answer is true, where fly_out answers
    // false.
    return Output::json(!d || fly_home(call.app(), d, call.boolean("forget")));
}

Result desktop_pudlet_drag_begin(commands::Call& call) {
    auto d = desktop_of(call);
    auto at = d ? drag_begin(call.app(), d) : std::nullopt;
    if (!at)
        return Output::null();
    return Output::json(nlohmann::ordered_json::array({number(at->x), number(at->y)}));
}

Result desktop_pudlet_pick_up(commands::Call& call) {
    auto d = desktop_of(call);
    return Output::json(d && pick_up(call.app(), d));
}

Result page_driven_only(commands::Call&) {
    return Output::null();
}

}  // namespace pimu::desktop
