// Events sent to a window's page from the moment the window is made, on the real GTK shell under
// Xvfb: they wait until the page's own scripts have run, however the page loads them, so that a
// listener its scripts register then hears the first event too. WebKit reports a page loaded while
// its module scripts are still on their way, which is where a page that listens late would lose it;
// a page that listens only after its first answers says itself when it does.
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/gtk_shell.hpp"
#include "platform/shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/labelled_log.hpp"
#include "support/x_session.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::platform::Reply;
namespace gtk = pimu::platform::gtk;

namespace {

// Each page starts a web process of its own: a busy machine may take long over it.
constexpr auto kLimit = 120s;

struct Report {
    std::string label;
    std::string what;
    Json value;
};
using Reports = pimu::test::LabelledLog<Report, &Report::what>;

// What every page's listening script does: reports each event it hears, and that it listens.
constexpr const char* listen_js = R"js(
const P = window.__PIMU__;
const hear = (e) => P.invoke("report", { what: e.event, value: e.payload });
P.listen("first", hear);
P.listen("second", hear);
P.invoke("report", { what: "listening", value: document.readyState });
)js";

// Asks the back end five times, one after the other, before it listens (closed after listen_js).
constexpr const char* answers_first_js = R"js(window.__PIMU__.deferListening();
(async () => {
for (let i = 0; i < 5; i++) await window.__PIMU__.invoke("report", { what: "booting", value: i });
)js";

// The ways a page may come to listen: each page's scripts, by path.
struct Page {
    const char* name;
    std::string head;  // the scripts in the page's head
    std::map<std::string, std::string> scripts;
};

// A module that reaches its listening code only after a chain of `depth` imports, each fetched
// on its own once the one before has arrived.
Page module_chain(int depth) {
    Page page{"module-chain", R"(<script type="module" src="chain0.js"></script>)", {}};
    for (int i = 0; i < depth; ++i)
        page.scripts[fmt::format("/chain{}.js", i)] =
            fmt::format("import \"./chain{}.js\";\n{}", i + 1, i == 0 ? listen_js : "");
    page.scripts[fmt::format("/chain{}.js", depth)] = "export const end = true;\n";
    return page;
}

std::vector<Page> pages() {
    return {
        {"classic", R"(<script src="listen.js"></script>)", {{"/listen.js", listen_js}}},
        {"deferred", R"(<script defer src="listen.js"></script>)", {{"/listen.js", listen_js}}},
        module_chain(30),
        {"on-load",
         R"(<script src="wait.js"></script>)",
         {{"/wait.js", "window.addEventListener('load', () => {\n" + std::string(listen_js) + "\n});"}}},
        // Listens only after some answers from the back end, well after its load event, and says so.
        {"after-answers",
         R"(<script type="module" src="answers.js"></script>)",
         {{"/answers.js", std::string(answers_first_js) + listen_js + "\nP.listening();\n})();"}}},
    };
}

}  // namespace

class GtkPageEventsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        x = new pimu::test::XSession();
        gtk_thread = new pimu::test::ShellThread();
        auto started = gtk_thread->start({}, pimu::test::ShellThread::serving(&serve, &handle, {}));
        ASSERT_TRUE(started) << started.error();
        shell = *started;
    }
    static void TearDownTestSuite() {
        if (gtk_thread && !gtk_thread->stop())
            ADD_FAILURE() << "the shell's main loop did not end";
        delete gtk_thread;
        shell = nullptr;
        delete x;
    }

    // Each page lives under /<name>/.
    static std::optional<pimu::platform::ServedAsset> serve(std::string_view path) {
        for (const auto& page : pages()) {
            std::string prefix = fmt::format("/{}/", page.name);
            if (!path.starts_with(prefix))
                continue;
            auto rest = std::string(path.substr(prefix.size() - 1));
            if (rest == "/index.html")
                return pimu::platform::ServedAsset{
                    "text/html; charset=utf-8",
                    "<!doctype html><html><head><meta charset=\"utf-8\">" + page.head + "</head><body></body></html>",
                    "default-src 'self'"};
            if (auto it = page.scripts.find(rest); it != page.scripts.end())
                return pimu::platform::ServedAsset{"text/javascript", it->second, ""};
        }
        return std::nullopt;
    }

    static void handle(std::string label, std::string command, std::string args, pimu::platform::ReplyFn reply) {
        if (command != "report") {
            reply(Reply::error("Command " + command + " not found"));
            return;
        }
        auto a = Json::parse(args);
        reports.add({label, a.at("what").get<std::string>(), a.value("value", Json())});
        reply(Reply::json("null"));
    }

    static inline pimu::test::XSession* x = nullptr;
    static inline pimu::test::ShellThread* gtk_thread = nullptr;
    static inline gtk::GtkShell* shell = nullptr;
    static inline Reports reports;
};

TEST_F(GtkPageEventsTest, AListenerThePageRegistersWhileLoadingHearsTheFirstEvent) {
    for (const auto& page : pages()) {
        SCOPED_TRACE(page.name);
        std::string label = page.name;
        // The window is made and sent its first event in one turn of the main loop, before WebKit
        // has even begun to load its page.
        pimu::platform::run_main_sync(*shell, [&] {
            auto made = shell->create_window({.label = label,
                                              .page = fmt::format("/{}/index.html", page.name),
                                              .title = label,
                                              .width = 200,
                                              .height = 100,
                                              .visible = false});
            ASSERT_TRUE(made) << made.error();
            shell->deliver_to(label, "first", R"({"n":1})");
        });
        ASSERT_TRUE(reports.wait(label, "listening", 0, kLimit));
        shell->deliver_to(label, "second", R"({"n":2})");
        auto second = reports.wait(label, "second", 0, kLimit);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->value, Json::parse(R"({"n":2})"));
        // Heard once, as it was sent.
        EXPECT_EQ(reports.count(label, "first"), 1u);
        auto first = reports.wait(label, "first", 0, 0ms);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->value, Json::parse(R"({"n":1})"));
    }
}
