// window_layout: the window in front moved to a half of its monitor, made full size or centred,
// within the part of the monitor that windows may cover.
#pragma once

#include <optional>
#include <string_view>

#include "agent/screen_reader.hpp"
#include "agent/tools.hpp"
#include "platform/window_placer.hpp"

namespace pimu::agent::ax {

// A display's area below a top strip of `inset` (a menu bar or panel).
[[nodiscard]] platform::Rect below_top_strip(const platform::Rect& display, double inset);

// The frame for "left", "right", "top", "bottom", "maximize" or "center" within `work` (center
// keeps the window's size `w` × `h`, cut to the work area); none for any other word.
[[nodiscard]] std::optional<platform::Rect> layout_frame(std::string_view layout, const platform::Rect& work, double w,
                                                         double h);

// "{App} is now on the left half." / "… full size." / "… centered."; "No app is in front.",
// "Use left, right, top, bottom, maximize or center.".
[[nodiscard]] ToolResult window_layout(platform::WindowPlacer& placer, std::string_view layout,
                                       const Pointing& pointing = {});

}  // namespace pimu::agent::ax
