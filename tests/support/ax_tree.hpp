// Accessibility trees built in memory for the tools that read and press them, and an input that
// writes down what it was asked to do.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "platform/accessibility.hpp"
#include "platform/input.hpp"

namespace pimu::test {

using platform::Rect;

struct Node : platform::AxElement {
    std::string role_ = "AXGroup", subrole_;
    std::map<std::string, std::string, std::less<>> attrs;
    std::optional<Rect> frame_ = Rect{10, 20, 100, 30};
    std::vector<std::shared_ptr<platform::AxElement>> kids;
    platform::Pressed pressed = platform::Pressed::done;
    int presses = 0;
    int fetched = 0;      // children handed out
    bool missed = false;  // its application left a question unanswered

    std::string role() override { return role_; }
    std::string subrole() override { return subrole_; }
    std::optional<std::string> text(std::string_view a) override {
        auto it = attrs.find(a);
        return it == attrs.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::optional<Rect> frame() override { return frame_; }
    std::size_t child_count() override { return kids.size(); }
    std::shared_ptr<platform::AxElement> child(std::size_t i) override {
        ++fetched;
        return i < kids.size() ? kids[i] : nullptr;
    }
    bool unanswered() override { return missed; }
    platform::Pressed press() override {
        ++presses;
        return pressed;
    }
    // A text box takes the focus and text (appended, as at its end) when it is editable; other
    // controls may take the focus too.
    bool editable = false;
    bool focusable = false;
    int focuses = 0;
    bool focus() override {
        ++focuses;
        return editable || focusable;
    }
    bool insert_text(std::string_view t) override {
        if (!editable)
            return false;
        attrs["AXValue"] += t;
        return true;
    }
};

inline std::shared_ptr<Node> node(std::string role, std::map<std::string, std::string, std::less<>> attrs = {}) {
    auto n = std::make_shared<Node>();
    n->role_ = std::move(role);
    n->attrs = std::move(attrs);
    return n;
}

// An accessibility bus with nothing on it but the focused element's selection.
struct FocusedSelection : platform::Accessibility {
    std::optional<std::string> selection;

    bool trusted() override { return true; }
    std::optional<platform::FrontApplication> front_application() override { return std::nullopt; }
    std::shared_ptr<platform::AxElement> focused_element() override { return nullptr; }
    std::optional<std::string> selected_text() override { return selection; }
};

struct Hands : platform::Input {
    std::vector<std::string> log;
    std::expected<std::size_t, std::string> type_text(std::string_view t, const platform::StopCheck&) override {
        log.push_back("type " + std::string(t));
        return text::length(t);
    }
    std::expected<void, std::string> press(const std::vector<std::string>& c) override {
        for (const auto& k : c)
            log.push_back("key " + k);
        return {};
    }
    std::expected<void, std::string> scroll(int n, bool up) override {
        log.push_back("scroll " + std::to_string(n) + (up ? " up" : " down"));
        return {};
    }
    std::expected<void, std::string> click(double x, double y) override {
        log.push_back("click " + std::to_string(int(x)) + "," + std::to_string(int(y)));
        return {};
    }
};

}  // namespace pimu::test
