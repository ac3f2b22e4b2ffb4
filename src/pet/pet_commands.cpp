#include "pet/pet_commands.hpp"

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

Result desktop_pudlet_fly_out(commands::Call& call) {
    auto d = desktop_of(call);
    bool anywhere = call.has("anywhere") && call.boolean("anywhere");
    return Output::json(d && fly_out(call.app(), d, anywhere));
}

Result desktop_pudlet_fly_home(commands::Call& call) {
    auto d = desktop_of(call);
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
