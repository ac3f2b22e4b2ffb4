// Where the pages put their controls, for the end-to-end tests that click them with xdotool: the
// built page laid out in headless Chromium at its window's size, the island's by
// tests/e2e/island_card_buttons.mjs and the settings window's by tests/e2e/settings_targets.mjs
// (each says what its input holds).
#pragma once

#include <sys/wait.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

namespace pimu::test {

// The island window's size: the page is laid out at this size in the program and in Chromium.
inline constexpr int island_page_width = 720, island_page_height = 420;

struct Button {
    std::string name;
    int x = 0, y = 0;  // centre, in page pixels
    bool hit = false;  // a click at the centre lands on it
    int left = 0;      // its left edge, in page pixels
};

struct Layout {
    std::string mode, view;
    std::vector<Button> buttons;
    [[nodiscard]] std::optional<Button> find(const std::string& name) const {
        for (const auto& b : buttons)
            if (b.name == name)
                return b;
        return std::nullopt;
    }
    [[nodiscard]] std::string names() const {
        std::string out;
        for (const auto& b : buttons)
            out += "[" + b.name + "] ";
        return out;
    }
};

// The layouts of the cases (a list, or {"time", "cases"}), one per case; `scratch` holds the input.
inline std::expected<std::vector<Layout>, std::string> island_layouts(const nlohmann::ordered_json& input,
                                                                      const std::filesystem::path& scratch) {
    auto file = scratch / "layout-cases.json";
    write_text(file, input.dump());
    int status = 0;
    // Node's complaints go to the error file, for the message of a failed run.
    auto complaints = scratch / "layout-errors.txt";
    auto out = run_tool({"sh", "-c", "exec node \"$1\" \"$2\" 2>\"$3\"", "layout",
                         (std::filesystem::path(source_dir()) / "tests/e2e/island_card_buttons.mjs").string(),
                         file.string(), complaints.string()},
                        &status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("the layout run failed: " + out + read_text(complaints));
    auto parsed = nlohmann::ordered_json::parse(out, nullptr, false);
    if (!parsed.is_array())
        return std::unexpected("the layout run printed no list: " + out);
    std::vector<Layout> layouts;
    for (const auto& l : parsed) {
        Layout layout{l.value("mode", ""), l.value("view", ""), {}};
        for (const auto& b : l["buttons"])
            layout.buttons.push_back({b["name"].get<std::string>(),
                                      static_cast<int>(b["x"].get<double>() + b["width"].get<double>() / 2),
                                      static_cast<int>(b["y"].get<double>() + b["height"].get<double>() / 2),
                                      b["hit"].get<bool>(), static_cast<int>(b["x"].get<double>())});
        layouts.push_back(std::move(layout));
    }
    return layouts;
}

// The settings window's size.
inline constexpr int settings_width = 900, settings_height = 640;

// A step's target in the settings page, in page pixels.
struct Point {
    int x = 0, y = 0;
    bool hit = false;
};

// The targets of `steps` from the built page laid out in Chromium with `answers`; empty, with
// `error` set, when the layout run failed.
inline std::vector<Point> settings_targets(const nlohmann::ordered_json& answers, const nlohmann::ordered_json& steps,
                                           const std::filesystem::path& scratch, std::string& error) {
    using Json = nlohmann::ordered_json;
    auto input = scratch / "targets.json";
    write_text(
        input,
        Json{{"width", settings_width}, {"height", settings_height}, {"answers", answers}, {"steps", steps}}.dump());
    int status = 0;
    auto out = run_tool(
        {"node", (std::filesystem::path(source_dir()) / "tests/e2e/settings_targets.mjs").string(), input.string()},
        &status);
    auto parsed = Json::parse(out, nullptr, false);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !parsed.is_array() || parsed.size() != steps.size()) {
        error = "the layout run failed: " + out;
        return {};
    }
    std::vector<Point> points;
    for (const auto& p : parsed)
        points.push_back(
            {static_cast<int>(p["x"].get<double>()), static_cast<int>(p["y"].get<double>()), p["hit"].get<bool>()});
    return points;
}

}  // namespace pimu::test
