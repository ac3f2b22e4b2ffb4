/*
 * Runs swaymsg for each question or command and turns its JSON into plain structs. The queries
 * share one helper that returns the raw text; window trees are then walked recursively, while
 * workspaces and outputs go through one list reader. JSON is parsed without exceptions, so
 * malformed text shows up as a value of the wrong type and is handled by the type checks. No state
 * is kept between calls.
 */
#include "platform/linux/sway_ipc.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "platform/linux/helper_program.hpp"

namespace pimu::platform::sway {

namespace {

using Json = nlohmann::json;
using linux_desktop::Helper;

// Applies to each swaymsg run on its own, so a caller that makes two calls can wait twice as long.
constexpr std::chrono::seconds kLimit{10};
// A tree of a few hundred windows is well under this.
constexpr std::size_t kReplyBytes = 8 << 20;

// A member that is missing or of another type reads as empty. The type check matters because sway
// gives X windows a null app_id, and get<std::string>() throws on null.
std::string string_at(const Json& node, const char* key) {
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t number_at(const Json& node, const char* key) {
    auto it = node.find(key);
    return it != node.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

Rect rect_of(const Json& node) {
    auto it = node.find("rect");
    if (it == node.end() || !it->is_object())
        return {};
    auto number = [&](const char* key) { return static_cast<double>(number_at(*it, key)); };
    return {number("x"), number("y"), number("width"), number("height")};
}

// A view is a container that holds a program's surface: it has a process.
void collect(const Json& node, std::vector<View>& out) {
    // Nodes without a process, such as outputs and workspaces, read as pid 0 and are not listed,
    // but their children are still visited below.
    if (number_at(node, "pid") > 0 && (node.contains("app_id") || node.contains("window_properties"))) {
        View view{.id = number_at(node, "id"), .title = string_at(node, "name"), .rect = rect_of(node)};
        // The type is tested before get<bool>(), which throws on anything but a boolean.
        view.focused = node.contains("focused") && node["focused"].is_boolean() && node["focused"].get<bool>();
        std::string app_id = string_at(node, "app_id");
        if (!app_id.empty())
            view.names.push_back(text::lower(app_id));
        // For an X window of class "XTerm" and instance "xterm", names receives "xterm" twice,
        // while `app` keeps the class as spelled, "XTerm".
        if (auto props = node.find("window_properties"); props != node.end() && props->is_object()) {
            for (const char* key : {"class", "instance"})
                if (auto name = string_at(*props, key); !name.empty())
                    view.names.push_back(text::lower(name));
            if (app_id.empty())
                app_id = string_at(*props, "class");
        }
        view.app = app_id;
        out.push_back(std::move(view));
    }
    // Depth first, tiled children before floating ones, which gives the result its order.
    for (const char* key : {"nodes", "floating_nodes"})
        if (auto kids = node.find(key); kids != node.end() && kids->is_array())
            for (const auto& kid : *kids)
                collect(kid, out);
}

std::expected<std::string, std::string> ask(const char* type) {
    Helper h = linux_desktop::run_helper({"swaymsg", "-r", "-t", type}, kLimit, linux_desktop::HelperOutput::Text,
                                         kReplyBytes);
    if (!h.ok)
        return std::unexpected(h.why);
    return std::move(h.out);
}

}  // namespace

// A variable that is set but empty counts as no sway. Only the name is looked at; nothing is
// connected.
bool reachable() {
    const char* socket = std::getenv("SWAYSOCK");
    return socket && *socket;
}

// Malformed JSON parses to a discarded value, which is not an object, so it gives an empty list
// just as a tree without windows does.
std::vector<View> views_in(std::string_view tree_json) {
    std::vector<View> out;
    auto tree = Json::parse(tree_json, nullptr, false);
    if (tree.is_object())
        collect(tree, out);
    return out;
}

std::vector<Area> areas_in(std::string_view list_json) {
    std::vector<Area> out;
    auto list = Json::parse(list_json, nullptr, false);
    if (!list.is_array())
        return out;
    // "active" defaults to true because workspaces don't carry it; an output that reports false is
    // switched off and left out.
    for (const auto& item : list)
        if (item.is_object() && item.value("active", true))
            out.push_back({string_at(item, "name"), rect_of(item), item.value("focused", false)});
    return out;
}

// An error means that swaymsg failed; an answer that can't be parsed comes back as an empty list.
std::expected<std::vector<View>, std::string> views() {
    auto json = ask("get_tree");
    if (!json)
        return std::unexpected(json.error());
    return views_in(*json);
}

std::expected<std::vector<Area>, std::string> workspaces() {
    auto json = ask("get_workspaces");
    if (!json)
        return std::unexpected(json.error());
    return areas_in(*json);
}

std::expected<std::vector<Area>, std::string> outputs() {
    auto json = ask("get_outputs");
    if (!json)
        return std::unexpected(json.error());
    return areas_in(*json);
}

std::expected<std::string, std::string> config() {
    auto json = ask("get_config");
    if (!json)
        return std::unexpected(json.error());
    auto answer = Json::parse(*json, nullptr, false);
    // Unlike the lists, an unreadable answer is an error here. As empty text it would tell the
    // binding code that the user binds nothing.
    if (!answer.is_object())
        return std::unexpected("sway's answer can't be read.");
    return answer.value("config", std::string());
}

// sway answers with one result for each command in the string, so "floating enable, resize ...,
// move ..." yields three, and the first without success decides. The "--" keeps swaymsg from
// reading the commands as its own options.
std::expected<void, std::string> command(const std::string& commands) {
    Helper h = linux_desktop::run_helper({"swaymsg", "-r", "--", commands}, kLimit);
    // Read before h.ok is looked at, so that sway's own reason is preferred to the helper's when
    // both report a failure.
    auto answer = Json::parse(h.out, nullptr, false);
    if (answer.is_array())
        for (const auto& result : answer)
            if (result.is_object() && !result.value("success", false))
                return std::unexpected(result.value("error", std::string("sway refused the command.")));
    if (!h.ok)
        return std::unexpected(h.why);
    return {};
}

}  // namespace pimu::platform::sway
