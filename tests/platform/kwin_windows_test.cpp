// KWin's windows as the application tools see them: the script's answer read, its windows named,
// merged behind the accessibility bus's; and the script's text, run by a real JavaScript engine
// (Node) in place of KWin's, keeps whatever bus name it is given a string.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/linux/kwin_script.hpp"
#include "platform/linux/kwin_windows.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"

namespace pimu::platform::kwin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using linux_desktop::OpenWindow;
using Names = std::vector<std::string>;

// Four array items go in and two windows come out. An item with no id, or one that is not an
// object, is dropped, while bad values in other fields do not cost a window its place.
TEST(KWinWindows, AnswersAreReadAndMalformedWindowsLeftOut) {
    auto answer = Json::parse(R"([
        {"id": "{a}", "caption": "Form", "resourceClass": "org.pimu.Form", "resourceName": "pimu_form",
         "desktopFile": "org.pimu.Form", "pid": 42, "listed": true, "active": true, "x11": false,
         "frame": {"x": 10, "y": 20, "w": 640, "h": 480}},
        {"caption": "no id"},
        "a text",
        {"id": "{b}", "pid": "not a number", "listed": "yes", "frame": null}
    ])");
    auto windows = windows_in(answer);
    // Stops the test here on a wrong count, since the lines below index both windows.
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].id, "{a}");
    EXPECT_EQ(windows[0].pid, 42);
    EXPECT_TRUE(windows[0].listed && windows[0].active && !windows[0].x11);
    EXPECT_EQ(windows[0].frame.x, 10);
    EXPECT_EQ(windows[0].frame.h, 480);
    EXPECT_EQ(windows[1].id, "{b}");
    // A field of the wrong type falls back to its default: the text pid reads as 0, "yes" does not
    // count as true, and a null frame leaves the width 0.
    EXPECT_EQ(windows[1].pid, 0);
    EXPECT_FALSE(windows[1].listed);
    EXPECT_EQ(windows[1].frame.w, 0);
    // An answer that is not an array gives no windows instead of an error.
    EXPECT_TRUE(windows_in(Json::object()).empty());
}

TEST(KWinWindows, AWindowAnswersToItsAppIdEntryAndXInstance) {
    // The values fill Window in its declared order, ending with the pid 7 that each row expects
    // back; x11 is set separately afterwards.
    auto window = [](std::string cls, std::string name, std::string entry, bool x11) {
        Window w{"{a}", "Title", std::move(cls), std::move(name), std::move(entry), 7};
        w.x11 = x11;
        return w;
    };
    struct Row {
        const char* name;
        Window window;
        std::string app;
        Names names;
    };
    // Names are lower-cased and not repeated: XTerm and xterm leave just "xterm". The app keeps
    // its original case and comes from the class, or from the resource name when the class is
    // empty, as "Edit" shows.
    for (const auto& r : std::vector<Row>{
             // A Wayland client's resource name is its program's file, shared by whatever it runs.
             {"Wayland",
              window("org.Pimu.Form", "pimu_form", "org.pimu.form", false),
              "org.Pimu.Form",
              {"org.pimu.form"}},
             {"X", window("XTerm", "xterm", "", true), "XTerm", {"xterm"}},
             {"X, no class", window("", "Edit", "", true), "Edit", {"edit"}},
             {"nothing", window("", "", "", false), "", {}},
         }) {
        SCOPED_TRACE(r.name);
        auto w = open_window(r.window);
        EXPECT_EQ(w.app, r.app);
        EXPECT_EQ(w.title, "Title");
        EXPECT_EQ(w.names, r.names);
        EXPECT_EQ(w.id, "{a}");
        EXPECT_EQ(w.pid, 7);
    }
}

// Windows are paired by process and title first. A process with one window on each side is paired
// even when the titles differ.
TEST(KWinWindows, TheBusListsFirstAndKWinAddsWhatItDoesNotList) {
    auto bus = [](std::string app, std::string title, std::int64_t pid) {
        // The id stays empty because the bus has none to give; an id in a merged row therefore
        // shows that a KWin window was matched or added. The app is copied, not moved, as it is
        // needed again for the names.
        return OpenWindow{app, std::move(title), {app}, {}, pid};
    };
    auto kwin = [](std::string id, std::string app, std::string title, std::int64_t pid) {
        return OpenWindow{app, std::move(title), {app}, std::move(id), pid};
    };
    struct Expect {
        std::string app, title, id;
        std::int64_t pid;
    };
    struct Row {
        const char* name;
        std::vector<OpenWindow> accessible, kwin;
        std::vector<Expect> merged;
    };
    // With A and B against "A <2>" and "B <2>" in process 5, neither title nor process settles a
    // pair, so all four windows stay. The bus's two keep an empty id, and KWin's two follow with
    // pid 0, as every window added from KWin has.
    for (const auto& r : std::vector<Row>{
             {"same process and title",
              {bus("gedit", "Notes", 5)},
              {kwin("{1}", "org.gnome.gedit", "Notes", 5)},
              {{"gedit", "Notes", "{1}", 5}}},
             {"a window the bus does not list",
              {bus("gedit", "Notes", 5)},
              {kwin("{1}", "org.gnome.gedit", "Notes", 5), kwin("{2}", "cover", "Cover", 9)},
              {{"gedit", "Notes", "{1}", 5}, {"cover", "Cover", "{2}", 0}}},
             {"titles told apart, one window each",
              {bus("gedit", "Notes", 5)},
              {kwin("{1}", "org.gnome.gedit", "Notes <2>", 5)},
              {{"gedit", "Notes", "{1}", 5}}},
             {"titles told apart, two windows each",
              {bus("gedit", "A", 5), bus("gedit", "B", 5)},
              {kwin("{1}", "gedit", "A <2>", 5), kwin("{2}", "gedit", "B <2>", 5)},
              {{"gedit", "A", "", 5},
               {"gedit", "B", "", 5},
               {"gedit", "A <2>", "{1}", 0},
               {"gedit", "B <2>", "{2}", 0}}},
             {"two equal titles take one window each",
              {bus("term", "sh", 3), bus("term", "sh", 3)},
              {kwin("{1}", "term", "sh", 3), kwin("{2}", "term", "sh", 3)},
              {{"term", "sh", "{1}", 3}, {"term", "sh", "{2}", 3}}},
             {"nothing on the bus", {}, {kwin("{1}", "cover", "Cover", 9)}, {{"cover", "Cover", "{1}", 0}}},
         }) {
        SCOPED_TRACE(r.name);
        auto out = merged(r.accessible, r.kwin);
        // The sizes must agree before the loop, which indexes the expected rows by the result's
        // positions.
        ASSERT_EQ(out.size(), r.merged.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].app, r.merged[i].app) << i;
            EXPECT_EQ(out[i].title, r.merged[i].title) << i;
            EXPECT_EQ(out[i].id, r.merged[i].id) << i;
            EXPECT_EQ(out[i].pid, r.merged[i].pid) << i;
        }
    }
    // A matched window answers to the names of both.
    auto out = merged({bus("gedit", "Notes", 5)}, {kwin("{1}", "org.gnome.gedit", "Notes", 5)});
    // The bus's name comes first, then KWin's.
    EXPECT_EQ(out[0].names, (Names{"gedit", "org.gnome.gedit"}));
}

// Node stands in for KWin's engine: callDBus records each call and answers the first with the
// task; the script must reach the bus name it was given and answer what `act` returned.
TEST(KWinScript, TheBusNameStaysAStringWhateverItHolds) {
    test::TempHome dir;
    const auto harness = dir.path() / "harness.js";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Node reads it.
    std::ofstream(harness) << R"js(
const fs = require("fs");
const calls = [];
globalThis.callDBus = (service, path, iface, method, ...rest) => {
    calls.push({service, path, iface, method, args: rest.filter((a) => typeof a !== "function")});
    const reply = rest.find((a) => typeof a === "function");
    if (reply)
        reply(process.argv[3]);
};
(0, eval)(fs.readFileSync(process.argv[2], "utf8"));
console.log(JSON.stringify(calls));
)js";
    // The task's id holds quotes and a call too, so the data handed to the script is tried as well
    // as the bus name.
    const Json task{{"do", "list"}, {"id", "\"});evil();({\""}};
    // The names try to end the string literal, hold the U+2028 and U+2029 line separators, end in
    // a backslash, or are not UTF-8.
    for (std::string name : {":1.42", "\"});evil();({\"", "a\u2028b\u2029c", "</script>\\", "\xff"}) {
        SCOPED_TRACE(name);
        const auto script = dir.path() / "script.js";
        std::ofstream(script, std::ios::trunc) << script_text("return {task: task, evil: typeof evil};", name);
        int status = -1;
        // Node puts itself and the harness first in process.argv, so the script is argv[2] and the
        // task argv[3].
        auto out = test::run_tool({"node", harness.string(), script.string(), task.dump()}, &status);
        ASSERT_EQ(status, 0) << out;
        // With exceptions off, unreadable output becomes a discarded value, which fails the array
        // check below and prints what Node wrote.
        auto calls = Json::parse(out, nullptr, false);
        ASSERT_TRUE(calls.is_array() && calls.size() == 2) << out;
        // The harness records a call before it replies, so Task comes first even though Done is
        // sent from within its reply.
        EXPECT_EQ(calls[0]["method"], "Task");
        EXPECT_EQ(calls[1]["method"], "Done");
        for (const auto& call : calls) {
            // A byte that is no UTF-8 is replaced, never let through.
            EXPECT_EQ(call["service"], name == "\xff" ? "\xef\xbf\xbd" : name);
            EXPECT_EQ(call["path"], "/org/pimu/KWinScript");
        }
        // The answer travels as JSON text inside the recorded JSON, hence the second parse.
        // Callbacks were filtered out of the arguments, so the text is the first one.
        auto answer = Json::parse(calls[1]["args"][0].get<std::string>());
        // "undefined" shows that no evil was defined while the script ran, and the task comes back
        // unchanged under "ok".
        EXPECT_EQ(answer, (Json{{"ok", {{"task", task}, {"evil", "undefined"}}}}));
    }
}

}  // namespace
}  // namespace pimu::platform::kwin
