/*
 * Checks the application's configuration from the outside: the values it loads with, what the
 * parser refuses, and the context that start-up builds from it. The first four tests each call
 * loaded() for their own copy, so none depends on another. Tables of cases are walked in a loop,
 * with a trace that names the case that failed. All but one of the broken documents are made by
 * changing one piece of the real config/app.json, so that the refusal can be put down to that
 * change.
 */
#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "pages/app_config.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

using pimu::app_config::AppConfig;

namespace {

// A failed load is reported here with its reason, and the caller still gets an empty AppConfig, so
// the test goes on to its own checks instead of reading a missing value.
AppConfig loaded() {
    auto c = pimu::app_config::load();
    EXPECT_TRUE(c) << c.error();
    return c ? *c : AppConfig{};
}

}  // namespace

TEST(AppConfigTest, IdentityAndVersion) {
    auto c = loaded();
    EXPECT_EQ(c.identity.product_name, "Pimu");
    EXPECT_EQ(c.identity.version, "1.0.0");
    EXPECT_EQ(c.identity.version, PIMU_VERSION);
    EXPECT_EQ(c.identity.semver.major, 1);
    EXPECT_EQ(c.identity.semver.minor, 0);
    EXPECT_EQ(c.identity.semver.patch, 0);
    EXPECT_EQ(c.identity.identifier, "com.ostreldevs.pimu");
    EXPECT_EQ(c.identity.authors, std::vector<std::string>{"Ostrel Devs"});
    EXPECT_EQ(c.identity.description, "Pimu by Ostrel Devs — Pimu lives at the top of your screen.");
}

TEST(AppConfigTest, TheIslandIsTheOnlyConfiguredWindow) {
    auto c = loaded();
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.island();
    EXPECT_EQ(w.label, "island");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Pimu");
    EXPECT_EQ(w.width, 240);
    EXPECT_EQ(w.height, 6);
    struct Case {
        const char* name;
        bool value, expected;
    };
    for (auto k :
         {Case{"resizable", w.resizable, false}, Case{"maximizable", w.maximizable, false},
          Case{"minimizable", w.minimizable, false}, Case{"closable", w.closable, false},
          Case{"decorations", w.decorations, false}, Case{"shadow", w.shadow, false},
          Case{"transparent", w.transparent, true}, Case{"alwaysOnTop", w.always_on_top, true},
          Case{"alwaysOnBottom", w.always_on_bottom, false},
          Case{"visibleOnAllWorkspaces", w.visible_on_all_workspaces, true}, Case{"skipTaskbar", w.skip_taskbar, true},
          Case{"visible", w.visible, true}, Case{"focus", w.focus, false}, Case{"focusable", w.focusable, true},
          Case{"fullscreen", w.fullscreen, false}, Case{"maximized", w.maximized, false},
          Case{"contentProtected", w.content_protected, false}, Case{"dragDropEnabled", w.drag_drop_enabled, true},
          Case{"allowLinkPreview", w.allow_link_preview, true}}) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.value, k.expected);
    }
}

TEST(AppConfigTest, PolicyInItsOrder) {
    // The whole text is compared, so the order of the directives, and of the sources inside each
    // one, counts as much as the values.
    EXPECT_EQ(loaded().policy_text(),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
              "media-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost");
}

TEST(AppConfigTest, PagesMayUseEventsButNotChangeWindows) {
    auto p = loaded().permissions;
    EXPECT_TRUE(p.local_pages_only);
    struct Case {
        const char* window;
        const char* operation;
        bool allowed;
    };
    // Window and operation both have to be allowed: browser may not even invoke, and a capital
    // letter makes Island a different, refused window.
    for (auto c : {Case{"island", "invoke", true}, Case{"settings", "listen", true}, Case{"pudlet", "emitTo", true},
                   Case{"agent-overlay", "unlisten", true}, Case{"island", "setSize", false},
                   Case{"island", "setPosition", false}, Case{"settings", "show", false},
                   Case{"island", "registerShortcut", false}, Case{"browser", "invoke", false},
                   Case{"Island", "listen", false}}) {
        SCOPED_TRACE(std::string(c.window) + " " + c.operation);
        EXPECT_EQ(p.allows(c.window, c.operation), c.allowed);
    }
}

TEST(AppConfigTest, WindowIconIsDecodedRgba) {
    auto icon = pimu::app_config::window_icon();
    EXPECT_EQ(icon.size, 32);
    // Four bytes for each pixel: 32 * 32 * 4 = 4096. ASSERT guards the indexing below, which would
    // read past the end of a shorter buffer.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Transparent corners, an opaque middle.
    EXPECT_EQ(icon.rgba[3], 0);
    // Row 16, column 16 is pixel 16 * 32 + 16 = 528, and its alpha is byte 528 * 4 + 3 = 2115.
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(AppConfigTest, BrokenDocumentsNameTheirFault) {
    auto good = pimu::test::read_text(std::filesystem::path(pimu::test::source_dir()) / "config" / "app.json");
    // The unchanged document has to parse first, or the refusals below would prove nothing about
    // the changes.
    ASSERT_TRUE(pimu::app_config::parse(good));
    // Works on a copy of the good document and changes only the first match. A text that is not in
    // the file fails the check, because the unchanged document would otherwise just parse with no
    // hint why.
    auto replace = [&](std::string from, std::string to) {
        auto s = good;
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string doc;
        const char* error_part;
    };
    for (const auto& c :
         {Case{"no island", replace("\"label\": \"island\"", "\"label\": \"other\""), "island"},
          Case{"bad version", replace("\"1.0.0\"", "\"1.0\""), "bad version"},
          Case{"mistyped flag", replace("\"shadow\": false", "\"shadow\": 0"), "shadow"},
          Case{"missing policy", replace("\"csp\"", "\"policy\""), "csp"},
          Case{"duplicate key", replace("\"title\": \"Pimu\",", "\"title\": \"Pimu\", \"title\": \"X\","), "title"},
          Case{"not json", "{", "application configuration"}}) {
        SCOPED_TRACE(c.name);
        auto r = pimu::app_config::parse(c.doc);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
}

TEST(AppConfigTest, StartUpBuildsTheWholeContext) {
    auto context = pimu::app_context::build_app_context();
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->config.island().label, "island");
    EXPECT_EQ(context->window_icon.rgba.size(), 4096u);
    auto page = context->assets.serve("/index.html");
    EXPECT_EQ(page.status, 200);
    // The page's policy has to begin with the first directive of the configuration held in the
    // same context.
    EXPECT_TRUE(page.policy.starts_with(context->config.policy.front().name));
}
