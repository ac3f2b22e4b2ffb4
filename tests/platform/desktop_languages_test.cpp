// The program's three windows in Arabic, Hindi, Simplified Chinese and Russian: the program's own
// start-up on the GTK shell under Xvfb, openbox and a compositor, in a temporary HOME whose
// settings choose the language. The island's quick settings and open view, every page of the
// settings window and the agent overlay's pill are read from the pages as WebKit laid them out
// (tests/platform/shown_texts.js): no English text of the catalog shown where the language has its
// own, no text out of its box, no character drawn as the missing-glyph box, and the reading order
// mirrored in Arabic only. Screenshots go to build/screenshots/ (languages-<language>-*.png).
//
// WebKit keeps the first thread that uses it, so a process runs the program once: each language
// is a test of its own, which ctest runs in a process of its own.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/overlay.hpp"
#include "app/app.hpp"
#include "core/i18n.hpp"
#include "pages/events.hpp"
#include "pages/tray.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/desktop/program_on_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/env_scope.hpp"
#include "support/program.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace test = pimu::test;

namespace {

constexpr auto kLimit = 60s;
constexpr int kScreenWidth = 1600, kScreenHeight = 900;

struct Language {
    const char* code;
    bool rtl;
    char32_t first, last;  // the block of the language's letters
};

void PrintTo(const Language& language, std::ostream* out) {
    *out << language.code;
}

// Whether `text` (UTF-8) holds a letter of the block [first, last].
bool has_letter_in(const std::string& text, char32_t first, char32_t last) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t point = more == 0 ? c : c & (0x3F >> more);
        for (int k = 1; k <= more && i + k < text.size(); ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (point >= first && point <= last)
            return true;
        i += static_cast<std::size_t>(more) + 1;
    }
    return false;
}

std::string hex(unsigned long xid) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", xid);
    return text;
}

// Whether a process already ran the program (see the top of the file).
bool program_ran = false;

}  // namespace

class DesktopLanguages : public ::testing::TestWithParam<Language> {
protected:
    void SetUp() override {
        if (program_ran)
            GTEST_SKIP() << "one language per process: run each with --gtest_filter (ctest does)";
        program_ran = true;
        home.emplace();
        test::write_text(home->data() / "settings.json",
                         Json{{"language", GetParam().code}, {"keepOpen", true}}.dump());
        bus.emplace();
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
        env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
        env.set("WAYLAND_DISPLAY", std::nullopt);
        x.emplace(test::XSession::Options{.width = kScreenWidth, .height = kScreenHeight});
        // A compositor draws the transparent windows as a person sees them, over this colour.
        test::run_tool({"xsetroot", "-solid", "#3a6ea5"});
        compositor.emplace(std::vector<std::string>{"xcompmgr"});
        auto started = thread.start({}, program.body());
        ASSERT_TRUE(started) << started.error();
        shell = *started;
        ASSERT_TRUE(test::wait_until([&] { return program.app && pimu::is_ready(*program.app); }, kLimit));
    }

    void TearDown() override {
        if (program.app)
            if (auto s = program.app->state<pimu::agent::overlay::Session>())
                s->end_session();
        if (shell && !thread.stop())
            ADD_FAILURE() << "start-up did not return after the main loop ended";
        shell = nullptr;
        compositor.reset();
        x.reset();
        bus.reset();
        home.reset();
    }

    // The value of `script` in the page of `window`, parsed; null when it gave none in time.
    Json evaluate(const std::string& window, std::string script) {
        auto result = std::make_shared<std::promise<std::string>>();
        shell->evaluate(window, std::move(script),
                        [result](std::expected<std::string, std::string> r) { result->set_value(r ? *r : "null"); });
        auto future = result->get_future();
        if (future.wait_for(20s) != std::future_status::ready)
            return nullptr;
        return Json::parse(future.get(), nullptr, false);
    }
    bool page_says(const std::string& window, const std::string& script) {
        return test::wait_until([&] { return evaluate(window, script) == true; }, kLimit);
    }
    // Once no finite animation runs in the page and `settled` kept its value over ten animation
    // frames (the island's shape moves by script, frame by frame; a busy machine may hold frames
    // back, so frames are counted rather than time).
    bool settles(const std::string& window, const std::string& settled) {
        static const std::string count_frames =
            "if (!window.__framesCounted) { window.__framesCounted = true; window.__frames = 0; "
            "const tick = () => { window.__frames++; requestAnimationFrame(tick); }; requestAnimationFrame(tick); } ";
        Json last;
        long since = 0;
        return test::wait_until(
            [&] {
                auto now = evaluate(window, count_frames +
                                                "[document.getAnimations().filter(a => a.playState === 'running' && "
                                                "Number.isFinite(a.effect.getComputedTiming().endTime)).length, " +
                                                settled + ", window.__frames]");
                if (!now.is_array() || now.size() != 3)
                    return false;
                const long frames = now[2].get<long>();
                now.erase(2);
                if (now != last || now[0] != 0) {
                    last = now;
                    since = frames;
                    return false;
                }
                return frames - since >= 10;
            },
            kLimit);
    }

    // What the page shows, by tests/platform/shown_texts.js, with `order` its two boxes in reading order.
    Json shown(const std::string& window, const std::string& first, const std::string& second) {
        static const std::string script =
            test::read_text(fs::path(test::source_dir()) / "tests/platform/shown_texts.js");
        return evaluate(window, script + "(" + Json::array({first, second}).dump() + ")");
    }

    // Checks what `window` shows (its part `what`); the texts seen are added to `texts`.
    void expect_readable(const std::string& what, const Json& seen, std::vector<std::string>& texts) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(seen.is_object()) << seen.dump();
        const Language language = GetParam();
        EXPECT_EQ(seen["lang"], language.code);
        EXPECT_EQ(seen["dataDir"], language.rtl ? "rtl" : "ltr");
        EXPECT_EQ(seen["direction"], language.rtl ? "rtl" : "ltr");
        // The comparison tells a drawn letter from the missing-glyph box, which is visible.
        EXPECT_GT(seen["probe"]["missingInk"].get<int>(), 0);
        EXPECT_TRUE(seen["probe"]["letterDiffers"].get<bool>());
        EXPECT_GT(seen["checked"].get<int>(), 0);
        std::string tofu;
        for (const auto& t : seen["tofu"])
            tofu += t["ch"].get<std::string>() + " (" + t["code"].get<std::string>() + ", in \"" +
                    t["text"].get<std::string>() + "\") ";
        EXPECT_EQ(tofu, "") << "characters drawn without a glyph";
        EXPECT_EQ(seen["outside"], Json::array()) << "texts out of their boxes";

        // Reading order: the first box starts the line, on the left or, right to left, on the right.
        const auto& order = seen["order"];
        ASSERT_TRUE(order[0].is_number() && order[1].is_number()) << order.dump();
        if (language.rtl)
            EXPECT_GT(order[0].get<int>(), order[1].get<int>()) << order.dump();
        else
            EXPECT_LT(order[0].get<int>(), order[1].get<int>()) << order.dump();

        const auto& catalog = pimu::i18n::load_string_catalog();
        for (const auto& t : seen["texts"]) {
            auto text = t.get<std::string>();
            texts.push_back(text);
            auto own = catalog.lookup(text, language.code);
            EXPECT_FALSE(own && pimu::i18n::translate_with(catalog, language.code, text) != text)
                << "\"" << text << "\" is shown in English";
            EXPECT_EQ(text.find('{'), std::string::npos) << "a placeholder left in \"" << text << "\"";
        }
    }

    void screenshot(const std::string& name, const test::Frame& area) {
        auto dir = fs::path(test::binary_dir()) / "screenshots";
        fs::create_directories(dir);
        std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                           std::to_string(area.x) + "+" + std::to_string(area.y);
        test::run_tool({"import", "-window", "root", "-crop", crop,
                        (dir / ("languages-" + std::string(GetParam().code) + "-" + name + ".png")).string()});
    }
    test::Frame frame_of(const std::string& window) {
        std::optional<test::Frame> frame;
        test::wait_until([&] { return (frame = test::frame_of(hex(shell->native_id(window)))).has_value(); }, kLimit);
        return frame.value_or(test::Frame{0, 0, kScreenWidth, kScreenHeight});
    }

    test::EnvScope env;
    std::optional<test::TempHome> home;
    std::optional<test::SessionBus> bus;
    std::optional<test::XSession> x;
    std::optional<test::Program> compositor;
    test::ShellThread thread;
    pimu::platform::gtk::GtkShell* shell = nullptr;
    test::ProgramOnShell program;
};

TEST_P(DesktopLanguages, IslandSettingsAndOverlayReadInTheLanguage) {
    std::vector<std::string> texts;

    // The island: its quick settings, then the view it opens on.
    // The page hears events once its start-up has listened for them: the request is repeated until
    // the view is there.
    const std::string quick_settings_shown =
        "document.body.dataset.mode === 'expanded' && !!document.querySelector('.qs-card') && "
        "document.querySelector('.qs-card').getClientRects().length > 0";
    ASSERT_TRUE(test::wait_until(
        [&] {
            pimu::island::emit_to_island(*shell, "tray", "settings");
            return test::wait_until([&] { return evaluate("island", quick_settings_shown) == true; }, 2s);
        },
        kLimit))
        << evaluate("island", "document.body.dataset.mode");
    const std::string island_box =
        "JSON.stringify([document.querySelector('.island').getBoundingClientRect(), "
        "document.querySelector('.qs-card').getBoundingClientRect()])";
    ASSERT_TRUE(settles("island", island_box));
    expect_readable("the island's quick settings", shown("island", ".qs-switch", ".qs-volume"), texts);
    auto island = frame_of("island");
    screenshot("island-quick-settings", {island.x, island.y, island.width, std::min(island.height, 260)});

    // The settings window, page by page.
    shell->post_main([app = *program.app] { pimu::tray::on_menu_event(app, "settings"); });
    ASSERT_TRUE(page_says("settings",
                          "document.querySelectorAll('.page-button').length > 3 && "
                          "!!document.querySelector('.page-body:not([hidden])')"));
    auto pages = evaluate("settings", "[...document.querySelectorAll('.page-button')].map(b => b.dataset.page)");
    ASSERT_TRUE(pages.is_array()) << pages.dump();
    for (const auto& page : pages) {
        auto id = page.get<std::string>();
        ASSERT_TRUE(
            page_says("settings", "(() => { document.querySelector('.page-button[data-page=\"" + id +
                                      "\"]').click(); const b = document.querySelector('.page-body:not([hidden])'); "
                                      "return !!b && b.dataset.page === '" +
                                      id + "'; })()"))
            << id;
        ASSERT_TRUE(settles("settings", "document.querySelector('.page-body:not([hidden])').scrollHeight"));
        expect_readable("the settings page " + id, shown("settings", ".sidebar", ".page-body:not([hidden])"), texts);
        if (&page == &pages.front())
            screenshot("settings", frame_of("settings"));
    }

    // The agent overlay's pill, as a session shows it.
    auto session = program.app->state<pimu::agent::overlay::Session>();
    ASSERT_TRUE(session);
    session->set_timing({.end_delay = 1h});
    session->begin_session();
    ASSERT_TRUE(page_says("agent-overlay", "document.body.classList.contains('on')"));
    ASSERT_TRUE(settles("agent-overlay", "JSON.stringify(document.getElementById('pill').getBoundingClientRect())"));
    expect_readable("the overlay's pill", shown("agent-overlay", "#status", "#stop"), texts);
    screenshot("overlay", {kScreenWidth / 2 - 220, 0, 440, 120});
    session->end_session();

    // The language's own script is what the windows show, not only names and numbers.
    const auto [code, rtl, first, last] = GetParam();
    auto own_script =
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return has_letter_in(t, first, last); });
    EXPECT_GT(static_cast<std::size_t>(own_script), texts.size() / 2) << own_script << " of " << texts.size();
}

INSTANTIATE_TEST_SUITE_P(Scripts, DesktopLanguages,
                         ::testing::Values(Language{"ar", true, 0x0600, 0x06FF}, Language{"hi", false, 0x0900, 0x097F},
                                           Language{"zh-Hans", false, 0x4E00, 0x9FFF},
                                           Language{"ru", false, 0x0400, 0x04FF}),
                         [](const auto& info) {
                             std::string name = info.param.code;
                             std::erase(name, '-');
                             return name;
                         });
