// The command rows of the desktop pet, in their order within the table (see
// pages/command_rows.hpp). Built alone into the program that writes the pages' bridge list.
#include "pet/commands.hpp"

#include "pages/command_rows.hpp"

namespace pimu::desktop {

std::vector<commands::Row> command_rows() {
    using namespace commands::rows;
    const auto xy = [] { return A{number("x"), number("y")}; };
    return {
        {"desktop_pudlet_info", M, any, S{"desktop"}, A{}, area::pet, soft, "desktopInfo"},
        {"desktop_pudlet_set_asleep", M, any, S{"desktop"}, A{boolean("asleep")}, area::pet, soft, "desktopSetAsleep"},
        {"desktop_pudlet_outline", M, any, S{}, A{object("outline")}, area::pet, soft, "desktopOutline"},
        {"desktop_pudlet_fly_out", T, any, S{}, A{optional(boolean("anywhere"))}, area::pet, soft, "desktopFlyOut"},
        {"desktop_pudlet_fly_home", T, any, S{}, A{boolean("forget")}, area::pet, soft, "desktopFlyHome"},
        {"desktop_pudlet_drag_begin", T, any, S{}, A{}, area::pet, soft, "desktopDragBegin"},
        {"desktop_pudlet_drag_move", T, any, S{}, xy(), area::pet, soft, "desktopDragMove"},
        {"desktop_pudlet_drag_end", T, any, S{}, xy(), area::pet, soft, "desktopDragEnd"},
        {"desktop_pudlet_pick_up", T, any, S{}, xy(), area::pet, soft, "desktopPickUp"},
        {"desktop_pudlet_carry", T, any, S{}, xy(), area::pet, soft, "desktopCarry"},
        {"desktop_pudlet_carry_end", T, any, S{}, xy(), area::pet, soft, "desktopCarryEnd"},
    };
}

}  // namespace pimu::desktop
