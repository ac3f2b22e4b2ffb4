// The real pages in the real program: start-up runs on the GTK desktop shell with the desktop's
// parts under Xvfb, the windows load the built pages from the embedded asset table over pimu://,
// and the pages reach the command table through bridge.js and hear the back end's events. Every
// invoke is recorded on its way to the real command table.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "chat/files.hpp"
#include "pages/events.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/desktop/drag_source.hpp"
#include "support/desktop/program_on_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/labelled_log.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace gtk = pimu::platform::gtk;
namespace pf = pimu::platform;

namespace {

struct Call {
    std::string label;
    std::string command;
    Json args;
};

using Calls = pimu::test::LabelledLog<Call, &Call::command>;

// A short silent PCM WAV file (16-bit mono, 8 kHz, 8 samples).
std::string silent_wav() {
    auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return out;
    };
    const std::uint32_t data_bytes = 16;
    return "RIFF" + le(36 + data_bytes, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
           le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(data_bytes, 4) + std::string(data_bytes, '\0');
}

// What the settings record holds when a page asks for its start-up data; `boot` belongs to other
// work, so the test answers it with the fields the pages read. The island rests as its peeking bar
// in its open window however long the suite takes (it would otherwise hide after a minute and fold
// its window to the strip).
const Json boot_answer = {
    {"settings", {{"language", "fr"}, {"soundEnabled", true}, {"soundVolume", 0.1}, {"keepNotch", true}}}};

}  // namespace

class GtkPagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new pimu::test::TempHome();
        // A replacement sound of the user's: the page asks for its bytes once the real
        // custom_sounds command has listed it.
        pimu::test::write_text(home->data() / "sounds" / "pop.wav", silent_wav());
        x = new pimu::test::XSession();
        bus = new pimu::test::SessionBus();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        gtk_thread = new pimu::test::ShellThread();
        program.intercept = [](const std::string& label, const std::string& command, const std::string& args,
                               const pf::ReplyFn& reply) {
            calls.add({label, command, Json::parse(args, nullptr, false)});
            if (command != "boot")
                return false;
            reply(pf::Reply::json(boot_answer.dump()));
            return true;
        };
        auto started = gtk_thread->start({}, program.body());
        ASSERT_TRUE(started) << started.error();
        shell = *started;
    }

    static void TearDownTestSuite() {
        if (gtk_thread) {
            // The island watcher asks the main loop about the displays; it must not keep start-up
            // from returning once the loop has ended.
            if (!gtk_thread->stop())
                ADD_FAILURE() << "start-up did not return after the main loop ended";
            else
                EXPECT_EQ(program.exit_code, 0);
        }
        delete gtk_thread;
        shell = nullptr;
        delete bus;
        delete x;
        delete home;
    }

    // The value of `script` in the page of `label`, as JSON text.
    static std::string evaluate(std::string_view label, std::string script) {
        auto result = std::make_shared<std::promise<std::string>>();
        shell->evaluate(label, std::move(script), [result](std::expected<std::string, std::string> r) {
            result->set_value(r ? *r : "error: " + r.error());
        });
        auto future = result->get_future();
        if (future.wait_for(20s) != std::future_status::ready)
            return "no answer";
        return future.get();
    }
    // Polls `script` until it gives `want`; the last value otherwise.
    static std::string evaluate_until(std::string_view label, const std::string& script, const std::string& want) {
        std::string got;
        pimu::test::wait_until([&] { return (got = evaluate(label, script)) == want; }, 20s);
        return got;
    }

    static inline pimu::test::TempHome* home = nullptr;
    static inline pimu::test::XSession* x = nullptr;
    static inline pimu::test::SessionBus* bus = nullptr;
    static inline pimu::test::ShellThread* gtk_thread = nullptr;
    static inline gtk::GtkShell* shell = nullptr;
    // The program, with its application's states (its drops), kept past its end as its shell keeps them.
    static inline pimu::test::ProgramOnShell program;
    static inline Calls calls;
};

TEST_F(GtkPagesTest, EachWindowShowsItsBuiltPageUnderItsPolicy) {
    struct Case {
        const char* label;
        const char* href;
        const char* first_call;  // what the page's module asks for as soon as it runs
    };
    for (auto c : {Case{"island", "pimu://localhost/index.html", "boot"},
                   Case{"settings", "pimu://localhost/settings.html", "boot"},
                   Case{"pudlet", "pimu://localhost/pudlet.html", "desktop_pudlet_info"}}) {
        SCOPED_TRACE(c.label);
        // The page's module ran: a script that the policy refused would never call.
        ASSERT_TRUE(calls.wait(c.label, c.first_call));
        EXPECT_EQ(evaluate(c.label, "location.href"), Json(c.href).dump());
        EXPECT_EQ(evaluate(c.label, "Object.isFrozen(window.__PIMU__)"), "true");
    }
    // The settings page built its content from the sound table it imports.
    EXPECT_EQ(evaluate("settings", "document.getElementById('settings-root').dataset.sounds"), "\"29\"");
}

TEST_F(GtkPagesTest, CommandAnswersReachThePageThroughTheBridge) {
    // boot's answer sets the island's language; only then does the page report its languages.
    auto languages = calls.wait("island", "set_system_languages");
    ASSERT_TRUE(languages);
    EXPECT_TRUE(languages->args["languages"].is_array()) << languages->args.dump();
    EXPECT_EQ(evaluate_until("island", "document.documentElement.lang", "\"fr\""), "\"fr\"");

    // The real custom_sounds lists the user's sound; the page then fetches its bytes.
    auto listed = calls.wait("island", "custom_sounds");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->args["names"].size(), 29u);
    auto fetched = calls.wait("island", "custom_sound");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->args, (Json{{"name", "pop"}}));
}

TEST_F(GtkPagesTest, EventsFromTheBackEndReachTheirWindowsPages) {
    ASSERT_TRUE(calls.wait("island", "set_system_languages"));  // the island listens by now
    ASSERT_TRUE(calls.wait("settings", "boot"));

    // The settings record changed: the island follows its language; the settings page, which was
    // not sent the event, stays as it was.
    auto settings_lang = evaluate_until("settings", "document.documentElement.lang", "\"fr\"");
    ASSERT_TRUE(pimu::events::emit_to(*shell, "island", "settings-changed", Json{{"language", "ar"}}));
    EXPECT_EQ(evaluate_until("island", "document.documentElement.lang", "\"ar\""), "\"ar\"");
    EXPECT_EQ(evaluate("island", "document.documentElement.dataset.dir"), "\"rtl\"");
    EXPECT_EQ(evaluate("settings", "document.documentElement.lang"), settings_lang);

    // The user's sounds changed: the island loads them again through the command table.
    auto from = calls.size();
    ASSERT_TRUE(pimu::events::emit_to(*shell, "island", "sounds-changed", nullptr));
    EXPECT_TRUE(calls.wait("island", "custom_sounds", from));
    EXPECT_FALSE(calls.wait("settings", "custom_sounds", from, 0ms));
}

// Files dragged from a window of the test's own onto the island's bar and let go there. The island
// opens for them; it may fold while the drag is held (the user's shortcut, or a fold the page
// started because it counted the pointer gone before its frames grew the island under it, as on a
// busy machine): let go over the island's bar or where the island is opening, the files are the
// island's all the same.
TEST_F(GtkPagesTest, FilesDroppedOnTheIslandAreKeptForTheChat) {
    ASSERT_TRUE(calls.wait("island", "boot"));
    struct Case {
        const char* what;
        std::vector<std::string> names;  // files of the temporary home the drag carries
        std::pair<int, int> at;          // where the drag is carried, and let go
        int fold_delay_s;                // the island's auto-close delay meanwhile
        bool folds_under_the_drag;       // the open/close shortcut comes while the drag is held
    };
    const Case cases[] = {
        {"let go below the bar where the island opens, with its fold due at once", {"plan.txt"}, {960, 120}, 0, false},
        {"let go over the bar of an island that folded under the drag",
         {"q3 report.pdf", "notes.md"},
         {960, 16},
         15,
         true},
    };
    auto logged = [](std::size_t from, const std::string& message) {
        auto since = calls.since(from);
        return std::any_of(since.begin(), since.end(), [&](const Call& c) {
            return c.label == "island" && c.command == "log_line" && c.args.value("message", "") == message;
        });
    };
    // Whether the page reports the island at this size (since `from`) within 10 s.
    auto reported = [](std::size_t from, int width, int height) {
        return pimu::test::wait_until([&] {
            auto since = calls.since(from);
            return std::any_of(since.begin(), since.end(), [&](const Call& c) {
                return c.label == "island" && c.command == "set_island_rect" && c.args.value("width", 0.0) == width &&
                       c.args.value("height", 0.0) == height;
            });
        });
    };
    auto mode = [] { return evaluate("island", "document.body.dataset.mode"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The island rests as its peeking bar, 288 by 32 at the top centre (the bar is the
        // window's own to draw by then).
        if (mode() == "\"expanded\"") {
            ASSERT_TRUE(pimu::events::emit_to(*shell, "island", "shortcut", "toggleIsland"));
        }
        ASSERT_EQ(evaluate_until("island", "document.body.dataset.mode", "\"compact\""), "\"compact\"");
        ASSERT_TRUE(
            pimu::events::emit_to(*shell, "island", "settings-changed", Json{{"autoCloseInterval", c.fold_delay_s}}));

        // Files that are there, so that the island takes its copies and stays on its upload views.
        std::vector<std::string> uris, paths;
        for (const std::string& name : c.names) {
            auto path = home->path() / name;
            pimu::test::write_text(path, "dropped " + name);
            paths.push_back(path.string());
            char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            uris.emplace_back(uri);
            g_free(uri);
        }
        pimu::test::DragSourceWindow source(*shell, uris);
        ASSERT_TRUE(source.placed());
        // Dropped, the files are kept for the chat: the island takes the first in at once (it
        // leaves the drop list for its copy in the inbox), the others wait in the drop list.
        auto listed = [&](const std::string& p) {
            auto kept = pimu::files::dropped_files(*program.app)->paths();
            return std::count(kept.begin(), kept.end(), p);
        };
        auto taken_in = [&](std::size_t i) {
            return pimu::test::read_text(home->data() / "inbox" / c.names[i]) == "dropped " + c.names[i];
        };
        auto dropped = [&] {
            for (std::size_t i = 0; i < paths.size(); ++i)
                if (!(i == 0 ? listed(paths[i]) == 0 && taken_in(i) : listed(paths[i]) == 1))
                    return false;
            return true;
        };
        auto where = [&] {
            std::string r;
            for (std::size_t i = 0; i < paths.size(); ++i)
                r += "\n" + paths[i] + ": listed " + std::to_string(listed(paths[i])) + ", taken in " +
                     std::to_string(taken_in(i));
            return r;
        };
        ASSERT_TRUE(std::none_of(paths.begin(), paths.end(), listed)) << where();
        ASSERT_FALSE(taken_in(0)) << where();
        auto from = calls.size();
        const auto [x, y] = c.at;
        pimu::test::run_tool({"xdotool", "mousemove", "200", "700", "mousedown", "1"});
        pimu::test::drag_through(*shell,
                                 {{230, 680}, {300, 600}, {500, 300}, {x - 60, y + 40}, {x - 5, y + 4}, {x, y}});
        // A drag finds the island only at a move after the island took the pointer for it: the
        // hand keeps moving a little there until the page says the files came.
        const std::string entered = "drag enter " + std::to_string(paths.size()) + " file(s)";
        bool over = false;
        for (int step = 0; !over && step < 60; ++step) {
            pimu::test::drag_through(*shell, {{x + step % 2, y}});
            over = pimu::test::wait_until([&] { return logged(from, entered); }, 1s);
        }
        if (!over) {
            pimu::test::run_tool({"xdotool", "mouseup", "1"});
        }
        ASSERT_TRUE(over) << "the island's page never heard the drag";

        if (c.folds_under_the_drag) {
            auto fold = calls.size();
            ASSERT_TRUE(pimu::events::emit_to(*shell, "island", "shortcut", "toggleIsland"));
            EXPECT_EQ(evaluate_until("island", "document.body.dataset.mode", "\"compact\""), "\"compact\"");
            EXPECT_TRUE(reported(fold, 288, 32)) << "the island never folded to its bar";
            // Resting folded, the island would give its bar to the window to draw and hide its
            // page, the drop's place, from under the drag.
            EXPECT_FALSE(calls.wait("island", "hand_bar_over", fold, 2s)) << "the page went from under the drag";
        } else {
            // The island opened for the drag and stays open under it: its drop card, 640 by 176.
            EXPECT_TRUE(reported(from, 640, 176)) << "the island never opened under the drag" << [&] {
                std::string r;
                for (const auto& k : calls.since(from))
                    if (k.command == "set_island_rect" || k.command == "log_line")
                        r += k.command + k.args.dump() + "\n";
                return r + evaluate("island", "document.body.dataset.view");
            }();
            EXPECT_EQ(mode(), "\"expanded\"");
        }
        pimu::test::run_tool({"xdotool", "mouseup", "1"});
        EXPECT_TRUE(pimu::test::wait_until(dropped)) << "the drop did not arrive" << where();
        const std::string drop = "drag drop " + std::to_string(paths.size()) + " file(s)";
        EXPECT_TRUE(pimu::test::wait_until([&] { return logged(from, drop); }));
    }
    ASSERT_TRUE(pimu::events::emit_to(*shell, "island", "settings-changed", Json{{"autoCloseInterval", 15}}));
}
