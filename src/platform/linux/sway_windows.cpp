/*
 * Carries out window listing, raising, hiding, closing and placing as sway commands and tree
 * queries. The list hands out sway's container ids as text, and the later actions use that id to
 * address the same window. Placement takes no id and acts on whichever window has the focus at
 * that moment. Nothing is cached, so each call sees sway's current state.
 */
#include "platform/linux/sway_windows.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/linux/sway_ipc.hpp"

namespace pimu::platform::sway {

namespace {

using linux_desktop::OpenWindow;

// The criterion confines the command to one container: id "4" and "focus" make "[con_id=4] focus".
// An empty id would leave the criterion without a value, so it is turned down first.
Done on_view(const OpenWindow& window, std::string_view what) {
    if (window.id.empty())
        return std::unexpected(std::string("sway does not know that window."));
    return command(fmt::format("[con_id={}] {}", window.id, what));
}

class Windows final : public linux_desktop::AppWindows {
public:
    std::expected<std::vector<OpenWindow>, std::string> windows() override {
        auto all = views();
        if (!all)
            return std::unexpected(all.error());
        std::vector<OpenWindow> out;
        // The strings are moved because `all` is discarded on return.
        for (auto& v : *all)
            out.push_back({std::move(v.app), std::move(v.title), std::move(v.names), std::to_string(v.id)});
        return out;
    }
    Done raise(const OpenWindow& window) override { return on_view(window, "focus"); }
    Done hide(const OpenWindow& window) override { return on_view(window, "move scratchpad"); }
    Done close(const OpenWindow& window) override { return on_view(window, "kill"); }
};

// The right and bottom edges are outside, so neighbours don't both claim a point: with outputs at
// 0 and 1920, each 1920 wide, x = 1920 belongs to the second.
bool inside(const Rect& r, double x, double y) {
    return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

// The command is given whole pixels; halves round away from zero, so 640.5 becomes 641.
long whole(double v) {
    return std::lround(v);
}

class Placer final : public WindowPlacer {
public:
    std::optional<PlacedWindow> front() override {
        auto all = views();
        if (!all)
            return std::nullopt;
        // No view has the focus when, for instance, an empty workspace does; the answer is then
        // nullopt.
        for (const auto& v : *all)
            if (v.focused)
                return PlacedWindow{v.app, v.rect};
        return std::nullopt;
    }
    Rect work_area_at(double x, double y) override {
        auto areas = workspaces();
        if (!areas || areas->empty())
            return {};
        // A point outside all areas falls back to the focused workspace, then to the first one
        // listed.
        for (const auto& a : *areas)
            if (inside(a.rect, x, y))
                return a.rect;
        for (const auto& a : *areas)
            if (a.focused)
                return a.rect;
        return areas->front().rect;
    }
    std::expected<void, std::string> place(const Rect& frame) override {
        // Floating comes first, since a tiled window's place is the layout's. The move comes last,
        // so the position asked for holds whatever the resize did to it.
        return command(fmt::format("floating enable, resize set width {} px height {} px, move absolute position {} {}",
                                   whole(frame.w), whole(frame.h), whole(frame.x), whole(frame.y)));
    }
};

}  // namespace

std::shared_ptr<linux_desktop::AppWindows> make_app_windows() {
    return std::make_shared<Windows>();
}

std::shared_ptr<WindowPlacer> make_window_placer() {
    return std::make_shared<Placer>();
}

}  // namespace pimu::platform::sway
