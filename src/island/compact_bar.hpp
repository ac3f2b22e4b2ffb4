// The island page's hand-over of its compact bar to the window (platform/compact_bar.hpp): the bar
// the page describes, read from its JSON, and the three steps passed on to the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/compact_bar.hpp"
#include "platform/shell.hpp"

namespace pimu::island {

// The bar the page describes: {pageWidth, x, y, width, height, radius, pet, minis}, each pet
// {x, y, size, state, color: [r, g, b] from 0 to 1 or null, outfit, dancing, pose (the page
// engine's pose, an object, on a first hand-over)}, and how the shape moves there: motion
// {kind: "curve", ms} or {kind: "spring", period, damping}, else at once. Fields that are
// missing or of the wrong kind take their defaults; none when the island's box is not numbers.
std::optional<platform::CompactBar> read_bar(const nlohmann::ordered_json& doc);

// Answers whether the island's window took the bar (it draws bars, and the bar was readable);
// when it did not, the page keeps drawing its bar.
bool hand_bar_over(platform::Shell& shell, const nlohmann::ordered_json& bar, unsigned turn);
// Answers the window's bar as the page goes on from it: {pose: the island pet's pose or null,
// shape: {width, height, radius, widthSpeed, heightSpeed, radiusSpeed}}; null when the window drew
// no bar.
nlohmann::ordered_json take_bar_back(platform::Shell& shell, unsigned turn);
void show_bar_page(platform::Shell& shell, unsigned turn);
void bar_page_drew(platform::Shell& shell, unsigned turn);
// The page, folded behind the window's bar, asks to start again in a fresh web process, handing on
// `carried` (an object) to the new page; answers whether it will.
bool renew_page(platform::Shell& shell, unsigned turn, std::uint64_t received, const nlohmann::ordered_json& carried);
// What the page before handed on, once: the object, or null.
nlohmann::ordered_json carried_over(platform::Shell& shell);

}  // namespace pimu::island
