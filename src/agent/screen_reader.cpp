#include "agent/screen_reader.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"

namespace pimu::agent::ax {

namespace {

struct RoleKind {
    std::string_view role, kind;
};
constexpr std::array<RoleKind, 15> kRoles = {{
    {"AXButton", "button"},
    {"AXLink", "link"},
    {"AXTextField", "box"},
    {"AXTextArea", "box"},
    {"AXComboBox", "box"},
    {"AXSearchField", "box"},
    {"AXCheckBox", "checkbox"},
    {"AXRadioButton", "option"},
    {"AXTab", "tab"},
    {"AXTabButton", "tab"},
    {"AXMenuItem", "menu"},
    {"AXMenuButton", "menu"},
    {"AXPopUpButton", "menu"},
    {"AXDisclosureTriangle", "toggle"},
    {"AXSlider", "slider"},
}};

std::string_view kind_or_item(std::string_view role) {
    return role_kind(role).value_or("item");
}

// The element's name by the first of its naming attributes that says something.
std::string item_name(platform::AxElement& element) {
    for (std::string_view attr : {"AXTitle", "AXDescription", "AXPlaceholderValue", "AXHelp"})
        if (auto name = string_attribute(element, attr))
            return *name;
    return {};
}

// The texts an item's line reads besides its names, asked ahead with its size: its placeholder
// when it has no name of its own, its value unless it is a password field.
std::vector<std::string_view> texts_ahead(platform::AxElement& element) {
    std::vector<std::string_view> texts;
    if (!string_attribute(element, "AXTitle") && !string_attribute(element, "AXDescription"))
        texts.push_back("AXPlaceholderValue");
    if (element.subrole() != "AXSecureTextField")
        texts.push_back("AXValue");
    return texts;
}

// A run of ASCII digits with at most one leading "+" that fits 64 bits.
std::optional<std::uint64_t> item_number(std::string_view t) {
    if (t.starts_with('+'))
        t.remove_prefix(1);
    if (t.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size())
        return std::nullopt;
    return n;
}

std::string nothing_called(std::string_view target) {
    return fmt::format("Nothing called “{}” is in the window. Call read_screen to see what is there.", target);
}

}  // namespace

std::optional<std::string_view> role_kind(std::string_view role) {
    for (const auto& row : kRoles)
        if (row.role == role)
            return row.kind;
    return std::nullopt;
}

std::optional<std::string> string_attribute(platform::AxElement& element, std::string_view name) {
    auto value = element.text(name);
    if (!value)
        return std::nullopt;
    std::string_view trimmed = text::trim(*value);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

void collect_items(const std::shared_ptr<platform::AxElement>& element, int depth, int& visits,
                   std::vector<ScreenItem>& items, const WalkLimits& limits) {
    if (visits > limits.visits || depth > limits.depth || items.size() >= limits.items)
        return;
    ++visits;
    std::string role = element->role();
    if (role_kind(role)) {
        // The size decides first: the texts of an element too small to be an item go unused.
        element->read_ahead(texts_ahead(*element));
        auto frame = element->frame();
        if (frame && frame->w > 1 && frame->h > 1) {
            std::string name = item_name(*element);
            if (!name.empty())
                name = std::string(text::prefix(name, 80));
            else if (role.find("Text") != std::string::npos || role == "AXComboBox")
                name = "(text box)";
            if (!name.empty()) {
                std::string value;
                if (element->subrole() != "AXSecureTextField")
                    value = string_attribute(*element, "AXValue").value_or("");
                items.push_back({element, std::move(role), std::move(name), std::move(value)});
            }
        }
    }
    std::size_t count = element->child_count();
    for (std::size_t i = 0; i < count && items.size() < limits.items && visits <= limits.visits; ++i)
        if (auto child = element->child(i))
            collect_items(child, depth + 1, visits, items, limits);
}

std::optional<std::size_t> find_by_name(const std::vector<ScreenItem>& items, std::string_view name) {
    if (name.empty())
        return std::nullopt;
    std::string wanted = text::lower(name);
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& item : items)
        names.push_back(text::lower(item.name));
    using Test = bool (*)(std::string_view, std::string_view);
    constexpr std::array<Test, 3> passes = {
        [](std::string_view n, std::string_view t) { return n == t; },
        [](std::string_view n, std::string_view t) { return n.starts_with(t); },
        [](std::string_view n, std::string_view t) { return n.find(t) != std::string_view::npos; },
    };
    for (Test pass : passes)
        for (std::size_t i = 0; i < names.size(); ++i)
            if (pass(names[i], wanted))
                return i;
    return std::nullopt;
}

ToolResult ScreenReader::read_screen(platform::Accessibility& access) {
    if (!access.trusted())
        return ToolResult::fail(std::string(kNoAccessibility));
    auto front = access.front_application();
    if (!front)
        return ToolResult::fail("No app is in front.");
    std::string app_title = string_attribute(*front->app, "AXTitle").value_or("");
    if (!front->window)
        return ToolResult::fail(fmt::format("{} has no window open.", app_title));
    std::string window_title = string_attribute(*front->window, "AXTitle").value_or("");
    {
        std::lock_guard lock(m_mutex);
        m_items.clear();
    }
    std::vector<ScreenItem> items;
    int visits = 0;
    collect_items(front->window, 0, visits, items);

    std::string answer = fmt::format("App: {}\nWindow: {}\n", app_title, window_title);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        answer += fmt::format("{}. [{}] {}", i + 1, kind_or_item(item.role), item.name);
        if (!item.value.empty() && item.value != item.name)
            answer += fmt::format(" = “{}”", text::prefix(item.value, 60));
        answer += '\n';
    }
    // A busy application may leave a question unanswered: what it did not say is not claimed absent.
    if (front->window->unanswered())
        answer += fmt::format(
            "{} did not answer some questions in time, so this list may be missing items. "
            "Call read_screen again to see them.",
            app_title.empty() ? "The app" : app_title);
    else if (items.empty())
        answer += "Nothing clickable was found in this window.";
    {
        std::lock_guard lock(m_mutex);
        m_items = std::move(items);
    }
    return ToolResult::ok(std::move(answer));
}

ToolResult ScreenReader::click_on(platform::Accessibility& access, platform::Input* input, std::string_view target,
                                  const Pointing& pointing) {
    if (!access.trusted())
        return ToolResult::fail(std::string(kNoAccessibility));
    std::string_view t = target;
    while (t.starts_with('#'))
        t.remove_prefix(1);
    // An empty target would match every name in the "starts with" pass: never click unasked.
    if (t.empty())
        return ToolResult::fail(nothing_called(target));
    auto number = item_number(t);
    bool have_list;
    {
        std::lock_guard lock(m_mutex);
        have_list = !m_items.empty();
    }
    if (!number || !have_list) {
        if (auto read = read_screen(access); read.error)
            return read;
    }

    std::optional<ScreenItem> chosen;
    {
        std::lock_guard lock(m_mutex);
        if (number) {
            if (*number >= 1 && *number <= m_items.size())
                chosen = m_items[*number - 1];
        } else if (auto i = find_by_name(m_items, t)) {
            chosen = m_items[*i];
        }
    }
    if (!chosen)
        return ToolResult::fail(nothing_called(target));

    auto& element = *chosen->element;
    // Where frames are window-relative (Wayland) nothing is pointed at or clicked by place: the
    // pointer would land elsewhere. A text box is then clicked by giving it the focus; anything else
    // only by its own action, whose failure is no click even where the element would take the focus.
    const bool placed = access.frames_on_screen();
    if (auto frame = element.frame(); frame && placed && pointing.point_at)
        pointing.point_at(fmt::format("Clicking {}", chosen->name), *frame);
    if (pointing.clicking)
        pointing.clicking();
    const auto pressed = element.press();
    // A press whose application did not answer may have been done, or may be yet: no other way of
    // clicking is tried, which could click twice, and nothing is claimed either way.
    if (pressed == platform::Pressed::unanswered)
        return ToolResult::ok(fmt::format(
            "Sent a click to {} “{}”, but its app did not answer in time, so whether it was clicked is not known. "
            "Call read_screen to see before clicking it again.",
            kind_or_item(chosen->role), chosen->name));
    if (pressed == platform::Pressed::refused) {
        if (!placed) {
            if (role_kind(chosen->role) != "box" || !element.focus())
                return ToolResult::fail(
                    fmt::format("Couldn't click “{}”: its own click action is missing or did not answer, and this "
                                "desktop does not let Pimu click at a place on the screen.",
                                chosen->name));
        } else {
            auto frame = element.frame();
            if (!frame || !input || !input->click(frame->x + frame->w * 0.5, frame->y + frame->h * 0.5))
                return ToolResult::fail(fmt::format("Couldn't click “{}”.", chosen->name));
        }
    }
    return ToolResult::ok(fmt::format("Clicked {} “{}”. Call read_screen again if the window changed.",
                                      kind_or_item(chosen->role), chosen->name));
}

}  // namespace pimu::agent::ax
