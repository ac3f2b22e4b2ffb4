// The command bodies of this subsystem, one line each (the recipe is in app/command_bodies.cpp).
#include "pet/commands.hpp"

#include "pet/pet_commands.hpp"

namespace pimu::desktop {

std::vector<std::pair<std::string_view, commands::Body>> command_bodies() {
    // clang-format off
    return {
        {"desktop_pudlet_info", &desktop::desktop_pudlet_info},
        {"desktop_pudlet_set_asleep", &desktop::desktop_pudlet_set_asleep},
        {"desktop_pudlet_outline", &desktop::desktop_pudlet_outline},
        {"desktop_pudlet_fly_out", &desktop::desktop_pudlet_fly_out},
        {"desktop_pudlet_fly_home", &desktop::desktop_pudlet_fly_home},
        {"desktop_pudlet_drag_begin", &desktop::desktop_pudlet_drag_begin},
        {"desktop_pudlet_drag_move", &desktop::page_driven_only},
        {"desktop_pudlet_drag_end", &desktop::page_driven_only},
        {"desktop_pudlet_pick_up", &desktop::desktop_pudlet_pick_up},
        {"desktop_pudlet_carry", &desktop::page_driven_only},
        {"desktop_pudlet_carry_end", &desktop::page_driven_only},
    };
    // clang-format on
}

}  // namespace pimu::desktop
