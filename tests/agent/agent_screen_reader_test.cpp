// read_screen and click_on over accessibility trees built in memory: the walk's limits, names and
// their fallbacks, password values, the answer's text, the three passes of a name and the press
// with its pointer fallback, and on a desktop whose frames are window-relative (Wayland) the press,
// the focus and the text put in through the element's own editing, with nothing placed by
// coordinates.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <span>

#include "agent/screen_reader.hpp"
#include "agent/tools_input.hpp"
#include "support/ax_tree.hpp"

namespace pimu::agent::ax {
namespace {

using platform::Rect;
using test::Hands;
using test::Node;
using test::node;

struct Desk : platform::Accessibility {
    bool trusted_ = true;
    std::shared_ptr<Node> app = node("AXApplication", {{"AXTitle", "Forms"}});
    std::shared_ptr<Node> window = node("AXWindow", {{"AXTitle", "Sign in"}});
    bool has_window = true, has_app = true;
    std::shared_ptr<platform::AxElement> focus;
    int readings = 0;

    bool trusted() override { return trusted_; }
    bool on_screen = true;
    bool frames_on_screen() override { return on_screen; }
    std::optional<platform::FrontApplication> front_application() override {
        ++readings;
        if (!has_app)
            return std::nullopt;
        return platform::FrontApplication{app, has_window ? window : nullptr};
    }
    std::shared_ptr<platform::AxElement> focused_element() override { return focus; }
    // The focus as the bus shows it once it has settled (a box clicked a moment ago).
    std::shared_ptr<platform::AxElement> settled_focus;
    std::shared_ptr<platform::AxElement> settled_focused_element() override { return focus ? focus : settled_focus; }
    std::optional<std::string> selected_text() override { return std::nullopt; }
};

// A desktop keyboard whose layout has no key for anything typed.
struct NoKeys : Hands {
    std::expected<std::size_t, std::string> type_text(std::string_view, const platform::StopCheck&) override {
        return std::unexpected("no key");
    }
};

TEST(AgentScreenReader, ListsClickableItemsWithKindsNamesAndValues) {
    Desk desk;
    auto password = node("AXTextField", {{"AXValue", "hunter2"}});
    password->subrole_ = "AXSecureTextField";
    auto group = node("AXGroup");
    group->kids = {node("AXCheckBox", {{"AXTitle", "Remember me"}}),
                   node("AXStaticText", {{"AXTitle", "Not clickable"}})};
    auto thin = node("AXButton", {{"AXTitle", "Thin"}});
    thin->frame_ = Rect{0, 0, 1, 40};
    auto unsized = node("AXButton", {{"AXTitle", "Nowhere"}});
    unsized->frame_ = std::nullopt;
    desk.window->kids = {
        node("AXTextField", {{"AXPlaceholderValue", "Email"}, {"AXValue", std::string(200, 'x')}}),
        password,
        node("AXButton", {{"AXTitle", "  "}, {"AXDescription", "Close"}}),
        node("AXButton", {{"AXTitle", "Same"}, {"AXValue", "Same"}}),
        node("AXButton"),  // no name and not a text role: not an item
        node("AXComboBox"),
        group,
        thin,
        unsized,
        node("AXSlider", {{"AXHelp", "Volume"}}),
    };
    ScreenReader reader;
    ToolResult r = reader.read_screen(desk);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.text,
              "App: Forms\nWindow: Sign in\n"
              "1. [box] Email = “" +
                  std::string(60, 'x') +
                  "”\n"
                  "2. [box] (text box)\n"
                  "3. [button] Close\n"
                  "4. [button] Same\n"
                  "5. [box] (text box)\n"
                  "6. [checkbox] Remember me\n"
                  "7. [slider] Volume\n");
}

// A node that writes down the texts it was told are asked for next.
struct AskedAhead : Node {
    std::optional<std::vector<std::string>> asked;
    void read_ahead(std::span<const std::string_view> texts) override { asked.emplace(texts.begin(), texts.end()); }
};

TEST(AgentScreenReader, AsksAheadOnlyForTheTextsAnItemsLineReads) {
    using Texts = std::optional<std::vector<std::string>>;
    struct Case {
        std::string role, subrole;
        std::map<std::string, std::string, std::less<>> attrs;
        Texts ahead;
    };
    const std::vector<Case> cases = {
        {"AXTextField", "", {{"AXTitle", "Email"}}, std::vector<std::string>{"AXValue"}},
        {"AXTextField", "", {}, std::vector<std::string>{"AXPlaceholderValue", "AXValue"}},
        {"AXButton", "", {{"AXDescription", "Close"}}, std::vector<std::string>{"AXValue"}},
        // A password field's text is never asked for, not even ahead.
        {"AXTextField", "AXSecureTextField", {}, std::vector<std::string>{"AXPlaceholderValue"}},
        {"AXTextField", "AXSecureTextField", {{"AXTitle", "PIN"}}, std::vector<std::string>{}},
        // Nothing is asked ahead of what is no item.
        {"AXStaticText", "", {{"AXTitle", "Hello"}}, std::nullopt},
        {"AXGroup", "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto element = std::make_shared<AskedAhead>();
        element->role_ = c.role;
        element->subrole_ = c.subrole;
        element->attrs = c.attrs;
        std::vector<ScreenItem> items;
        int visits = 0;
        collect_items(element, 0, visits, items);
        EXPECT_EQ(element->asked, c.ahead) << c.role << " " << c.subrole << " " << c.attrs.size();
    }
}

TEST(AgentScreenReader, AnswersWhyThereIsNothingToList) {
    Desk desk;
    ScreenReader reader;
    EXPECT_EQ(reader.read_screen(desk).text,
              "App: Forms\nWindow: Sign in\nNothing clickable was found in this window.");
    // What an app left unanswered is not read as missing from the window.
    desk.window->missed = true;
    desk.window->kids = {node("AXButton", {{"AXTitle", "Send"}})};
    EXPECT_EQ(reader.read_screen(desk).text,
              "App: Forms\nWindow: Sign in\n1. [button] Send\nForms did not answer some questions in time, so "
              "this list may be missing items. Call read_screen again to see them.");
    desk.window->kids.clear();
    EXPECT_EQ(reader.read_screen(desk).text,
              "App: Forms\nWindow: Sign in\nForms did not answer some questions in time, so this list may be "
              "missing items. Call read_screen again to see them.");
    desk.window->missed = false;
    desk.has_window = false;
    EXPECT_EQ(reader.read_screen(desk), ToolResult::fail("Forms has no window open."));
    desk.has_app = false;
    EXPECT_EQ(reader.read_screen(desk), ToolResult::fail("No app is in front."));
    desk.trusted_ = false;
    EXPECT_EQ(reader.read_screen(desk), ToolResult::fail(std::string(kNoAccessibility)));
}

TEST(AgentScreenReader, WalkStopsAtItsLimits) {
    // 200 buttons side by side: 120 listed.
    auto wide = node("AXWindow");
    for (int i = 0; i < 200; ++i)
        wide->kids.push_back(node("AXButton", {{"AXTitle", "b" + std::to_string(i)}}));
    std::vector<ScreenItem> items;
    int visits = 0;
    collect_items(wide, 0, visits, items);
    EXPECT_EQ(items.size(), 120u);
    EXPECT_EQ(items.back().name, "b119");
    EXPECT_EQ(wide->fetched, 120);  // the rest of the children are never asked for

    // A chain 50 deep with a button at every level: depths 0 … 40 are looked at.
    auto top = node("AXButton", {{"AXTitle", "d0"}});
    auto at = top;
    for (int d = 1; d < 50; ++d) {
        auto next = node("AXButton", {{"AXTitle", "d" + std::to_string(d)}});
        at->kids = {next};
        at = next;
    }
    items.clear();
    visits = 0;
    collect_items(top, 0, visits, items);
    EXPECT_EQ(items.size(), 41u);

    // 5,000 plain groups before a button: the visits run out first.
    auto many = node("AXWindow");
    for (int i = 0; i < 5000; ++i)
        many->kids.push_back(node("AXGroup"));
    many->kids.push_back(node("AXButton", {{"AXTitle", "late"}}));
    items.clear();
    visits = 0;
    collect_items(many, 0, visits, items);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(visits, 4001);
}

TEST(AgentScreenReader, NamesPickInThreePasses) {
    std::vector<ScreenItem> items;
    for (std::string n : {"Design sign", "Signature", "SIGN", "Ünïcode"})
        items.push_back({nullptr, "AXButton", n, ""});
    EXPECT_EQ(find_by_name(items, "sign"), 2u);  // equal, any case
    items.erase(items.begin() + 2);
    EXPECT_EQ(find_by_name(items, "sign"), 1u);  // starts with
    items.erase(items.begin() + 1);
    EXPECT_EQ(find_by_name(items, "sign"), 0u);  // contains
    EXPECT_EQ(find_by_name(items, "üNÏ"), 1u);   // full Unicode lower-casing
    EXPECT_EQ(find_by_name(items, ""), std::nullopt);
    EXPECT_EQ(find_by_name(items, "absent"), std::nullopt);
}

TEST(AgentScreenReader, ClicksByNumberOrNameAndFallsBackToThePointer) {
    Desk desk;
    auto ok = node("AXButton", {{"AXTitle", "OK"}});
    auto refuses = node("AXButton", {{"AXTitle", "Stubborn"}});
    refuses->pressed = platform::Pressed::refused;
    refuses->frame_ = Rect{100, 200, 50, 20};
    desk.window->kids = {ok, refuses};
    ScreenReader reader;
    Hands hands;
    std::vector<std::string> seen;
    Pointing pointing{[&](std::string_view label, const Rect& f) {
                          seen.push_back(std::string(label) + " @" + std::to_string(int(f.x)));
                      },
                      [&] { seen.push_back("click"); }};

    EXPECT_EQ(reader.click_on(desk, &hands, "ok", pointing),
              ToolResult::ok("Clicked button “OK”. Call read_screen again if the window changed."));
    EXPECT_EQ(ok->presses, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"Clicking OK @10", "click"}));
    int readings = desk.readings;

    // A number uses the stored list without reading again, even after the window changed.
    desk.window->kids.clear();
    EXPECT_FALSE(reader.click_on(desk, &hands, "#2", pointing).error);
    EXPECT_FALSE(reader.click_on(desk, &hands, "+1", pointing).error);
    EXPECT_EQ(desk.readings, readings);
    EXPECT_EQ(hands.log, (std::vector<std::string>{"click 125,210"}));  // the refused press: its centre
    EXPECT_EQ(ok->presses, 2);

    for (std::string t : {"0", "3", "18446744073709551616", "#", "##", "ghost"})
        EXPECT_EQ(
            reader.click_on(desk, &hands, t, pointing),
            ToolResult::fail("Nothing called “" + t + "” is in the window. Call read_screen to see what is there."))
            << t;
    // A name reads the screen again: the window is empty now.
    EXPECT_GT(desk.readings, readings);

    // A refused press without a known frame cannot fall back.
    auto lost = node("AXButton", {{"AXTitle", "Gone"}});
    lost->pressed = platform::Pressed::refused;
    desk.window->kids = {lost};
    lost->frame_ = Rect{1, 1, 5, 5};
    ASSERT_FALSE(reader.read_screen(desk).error);
    lost->frame_ = std::nullopt;
    EXPECT_EQ(reader.click_on(desk, &hands, "1", pointing), ToolResult::fail("Couldn't click “Gone”."));

    // A press its app did not answer may have been done: it is not clicked again by its place,
    // and the answer claims neither.
    auto slow = node("AXButton", {{"AXTitle", "Slow"}});
    slow->pressed = platform::Pressed::unanswered;
    desk.window->kids = {slow};
    hands.log.clear();
    EXPECT_EQ(reader.click_on(desk, &hands, "Slow", pointing),
              ToolResult::ok("Sent a click to button “Slow”, but its app did not answer in time, so whether it was "
                             "clicked is not known. Call read_screen to see before clicking it again."));
    EXPECT_EQ(slow->presses, 1);
    EXPECT_TRUE(hands.log.empty());
}

TEST(AgentInputTools, TypingRefusesPasswordBoxesAndKeysAndScrollFollowTheirRules) {
    Desk desk;
    Hands hands;
    auto secret = node("AXTextField");
    secret->subrole_ = "AXSecureTextField";
    desk.focus = secret;
    for (std::string t : {"hunter2", ""})
        EXPECT_EQ(mac::type_text(&desk, &hands, t),
                  ToolResult::fail("A password box has the focus: Pimu never types there."));
    EXPECT_TRUE(hands.log.empty());

    std::vector<std::string> pointed;
    Pointing pointing{[&](std::string_view label, const Rect&) { pointed.emplace_back(label); }, {}};
    desk.focus = node("AXTextField");
    EXPECT_EQ(mac::type_text(&desk, &hands, "", pointing), ToolResult::fail("Nothing to type."));
    EXPECT_EQ(mac::type_text(&desk, &hands, " héllo 你好 ", pointing), ToolResult::ok("Typed it."));
    EXPECT_EQ(pointed, (std::vector<std::string>{"Typing…", "Typing…"}));
    EXPECT_EQ(mac::type_text(nullptr, &hands, "x"), ToolResult::ok("Typed it."));

    EXPECT_EQ(mac::press_keys(hands, "+ +"), ToolResult::fail("Which keys?"));
    EXPECT_EQ(mac::press_keys(hands, "ctrl+a"), ToolResult::ok("Done."));
    for (auto [dir, amount] : std::vector<std::pair<std::string, std::int64_t>>{{"up", 50}, {"Up", 0}, {"", -4}})
        (void)ax::scroll(hands, dir, amount);
    EXPECT_EQ(ax::scroll(hands, "up", 2), ToolResult::ok("Scrolled up."));
    EXPECT_EQ(hands.log, (std::vector<std::string>{"type  héllo 你好 ", "type x", "key ctrl+a", "scroll 20 up",
                                                   "scroll 1 down", "scroll 1 down", "scroll 2 up"}));
}

// Where frames are window-relative nothing is pointed at or clicked by place: buttons are
// pressed, a text box takes the focus and then the text through its own editing, and what has
// neither says so.
TEST(AgentScreenReader, WindowRelativeFramesClickAndTypeWithoutCoordinates) {
    Desk desk;
    desk.on_screen = false;
    auto ok = node("AXButton", {{"AXTitle", "OK"}});
    auto name = node("AXTextField", {{"AXTitle", "Name"}});
    name->pressed = platform::Pressed::refused;
    name->editable = true;
    auto picture = node("AXButton", {{"AXTitle", "Picture"}});
    picture->pressed = platform::Pressed::refused;
    // A button whose own action was refused is not clicked for taking the focus; nor is one whose
    // app did not answer, which may yet be pressed.
    auto send = node("AXButton", {{"AXTitle", "Send"}});
    send->pressed = platform::Pressed::refused;
    send->focusable = true;
    auto slow = node("AXButton", {{"AXTitle", "Slow"}});
    slow->pressed = platform::Pressed::unanswered;
    slow->focusable = true;
    desk.window->kids = {ok, name, picture, send, slow};
    ScreenReader reader;
    Hands hands;
    std::vector<std::string> seen;
    Pointing pointing{[&](std::string_view label, const Rect&) { seen.emplace_back(label); },
                      [&] { seen.push_back("click"); }};

    EXPECT_EQ(reader.click_on(desk, &hands, "OK", pointing),
              ToolResult::ok("Clicked button “OK”. Call read_screen again if the window changed."));
    EXPECT_EQ(reader.click_on(desk, &hands, "Name", pointing),
              ToolResult::ok("Clicked box “Name”. Call read_screen again if the window changed."));
    EXPECT_EQ(name->focuses, 1);
    for (const char* refused : {"Picture", "Send"})
        EXPECT_EQ(
            reader.click_on(desk, &hands, refused, pointing),
            ToolResult::fail(fmt::format("Couldn't click “{}”: its own click action is missing or did not answer, "
                                         "and this desktop does not let Pimu click at a place on the screen.",
                                         refused)));
    EXPECT_EQ(send->focuses, 0);
    EXPECT_EQ(reader.click_on(desk, &hands, "Slow", pointing),
              ToolResult::ok("Sent a click to button “Slow”, but its app did not answer in time, so whether it was "
                             "clicked is not known. Call read_screen to see before clicking it again."));
    EXPECT_EQ(slow->presses, 1);
    EXPECT_EQ(slow->focuses, 0);
    // No pointer click anywhere, and the overlay is never sent to a place.
    EXPECT_TRUE(hands.log.empty());
    EXPECT_EQ(seen, (std::vector<std::string>{"click", "click", "click", "click", "click"}));

    // Without the desktop's keyboard the focused box takes the text itself; a password box never.
    desk.focus = name;
    EXPECT_EQ(mac::type_text(&desk, nullptr, "Zoë 日本", pointing), ToolResult::ok("Typed it."));
    EXPECT_EQ(name->attrs["AXValue"], "Zoë 日本");
    desk.focus = picture;
    EXPECT_EQ(mac::type_text(&desk, nullptr, "x", pointing),
              ToolResult::fail(
                  "The focused place takes no text from Pimu on this desktop: click a text box first (click_on)."));
    desk.focus = nullptr;
    EXPECT_EQ(mac::type_text(&desk, nullptr, "x", pointing), ToolResult::fail(std::string(mac::kNoTypingPlace)));
    auto secret = node("AXTextField");
    secret->subrole_ = "AXSecureTextField";
    secret->editable = true;
    desk.focus = secret;
    EXPECT_EQ(mac::type_text(&desk, nullptr, "hunter2", pointing),
              ToolResult::fail("A password box has the focus: Pimu never types there."));
    EXPECT_FALSE(secret->attrs.contains("AXValue"));
    // With the desktop's keyboard the keys go there, still without pointing at a place.
    desk.focus = name;
    EXPECT_EQ(mac::type_text(&desk, &hands, "!", pointing), ToolResult::ok("Typed it."));
    EXPECT_EQ(hands.log, (std::vector<std::string>{"type !"}));
    EXPECT_EQ(seen.size(), 5u);
}

// Text the desktop's keyboard cannot type goes in through the focused box's own editing, also
// when the box was clicked a moment ago and the bus shows its focus only once it has settled;
// never into a password box, and with no box at all the keyboard's reason is the answer.
TEST(AgentInputTools, TextTheKeyboardLacksGoesIntoTheBoxWhoseFocusSettles) {
    struct Case {
        const char* name;
        bool password;
        bool settles;
        ToolResult answer;
    };
    for (const auto& c : {
             Case{"box", false, true, ToolResult::ok("Typed it.")},
             Case{"password box", true, true,
                  ToolResult::fail("A password box has the focus: Pimu never types there.")},
             Case{"nothing focused", false, false, ToolResult::fail("no key")},
         }) {
        SCOPED_TRACE(c.name);
        Desk desk;
        desk.on_screen = false;
        auto box = node("AXTextField", {{"AXTitle", "Name"}});
        box->editable = true;
        if (c.password)
            box->subrole_ = "AXSecureTextField";
        desk.window->kids = {box};
        if (c.settles)
            desk.settled_focus = box;
        NoKeys keys;
        EXPECT_EQ(mac::type_text(&desk, &keys, "Zoë 日本"), c.answer);
        EXPECT_EQ(box->attrs.contains("AXValue"), !c.answer.error);
    }
}

}  // namespace
}  // namespace pimu::agent::ax
