// The X11 front-window reader against a real X server (Xvfb): the active window's application and
// title as a window manager publishes them, and that the PRIMARY selection another client serves
// never goes along with a question.
// The program's headers come before Xlib, whose macros (None, Status) would rewrite their names.
#include "platform/linux/front_window.hpp"
#include "support/chat_fixture.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace x11 = pimu::platform::x11;

namespace {

class FrontWindowX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (pimu::test::XSession::installed())
            server = new pimu::test::XSession({.width = 640, .height = 480, .window_manager = false});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server)
            GTEST_SKIP() << "Xvfb is not installed";
        old_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        ::setenv("DISPLAY", server->display().c_str(), 1);
        // Xvfb resets once its last client has gone (the previous test's): it takes connections
        // again a moment later.
        ASSERT_TRUE(pimu::test::wait_until([&] { return (d = XOpenDisplay(nullptr)) != nullptr; }));
        root = DefaultRootWindow(d);
    }
    void TearDown() override {
        if (d) {
            XDeleteProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
            XCloseDisplay(d);
        }
        if (!old_display.empty())
            ::setenv("DISPLAY", old_display.c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }

    // A window as an application makes it, made active as a window manager would.
    Window make_active_window(const char* res_class, const char* net_name, const char* wm_name) {
        Window w = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
        if (res_class) {
            XClassHint hint{const_cast<char*>("instance"), const_cast<char*>(res_class)};
            XSetClassHint(d, w, &hint);
        }
        if (net_name)
            XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(net_name),
                            static_cast<int>(std::strlen(net_name)));
        if (wm_name)
            XStoreName(d, w, wm_name);
        unsigned long id = w;
        XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&id), 1);
        XSync(d, False);
        return w;
    }

    static pimu::test::XSession* server;
    std::string old_display;
    Display* d = nullptr;
    Window root = 0;
};

pimu::test::XSession* FrontWindowX11Test::server = nullptr;

TEST_F(FrontWindowX11Test, ReadsTheActiveWindow) {
    auto reader = x11::make_front_window_reader();
    EXPECT_TRUE(reader->trusted());
    EXPECT_FALSE(reader->front_window());  // no window manager has named one yet

    make_active_window("Code", "main.cpp — pimu — “Visual Studio Code”", "ignored");
    auto front = reader->front_window();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->app_name, "Code");
    EXPECT_EQ(front->title, "main.cpp — pimu — “Visual Studio Code”");

    make_active_window("Firefox", nullptr, "Plain title");
    front = reader->front_window();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->app_name, "Firefox");
    EXPECT_EQ(front->title, "Plain title");

    Window gone = make_active_window("Gone", "x", nullptr);
    XDestroyWindow(d, gone);
    XSync(d, False);
    EXPECT_FALSE(reader->front_window());  // a vanished window is no error
}

// Another client that owns PRIMARY (the last text selected anywhere, say a token in a terminal) and
// hands it to whoever asks, as editors and terminals do.
class PrimaryOwner {
public:
    explicit PrimaryOwner(std::string text) : m_text(std::move(text)), m_thread([this] { serve(); }) {
        (void)pimu::test::wait_until([&] { return m_owning.load(); });
    }
    ~PrimaryOwner() {
        m_stop = true;
        m_thread.join();
    }
    [[nodiscard]] bool owning() const { return m_owning; }
    [[nodiscard]] bool asked() const { return m_asked; }

private:
    void serve() {
        Display* od = XOpenDisplay(nullptr);
        Window w = XCreateSimpleWindow(od, DefaultRootWindow(od), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(od, XA_PRIMARY, w, CurrentTime);
        XSync(od, False);
        m_owning = true;
        while (!m_stop) {
            pollfd p{ConnectionNumber(od), POLLIN, 0};
            ::poll(&p, 1, 20);
            while (XPending(od)) {
                XEvent e;
                XNextEvent(od, &e);
                if (e.type != SelectionRequest)
                    continue;
                m_asked = true;
                XSelectionRequestEvent& r = e.xselectionrequest;
                XChangeProperty(od, r.requestor, r.property, r.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(m_text.data()), static_cast<int>(m_text.size()));
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.requestor = r.requestor;
                reply.xselection.selection = r.selection;
                reply.xselection.target = r.target;
                reply.xselection.time = r.time;
                reply.xselection.property = r.property;
                XSendEvent(od, r.requestor, False, 0, &reply);
                XFlush(od);
            }
        }
        XCloseDisplay(od);
    }

    std::string m_text;
    std::atomic<bool> m_owning{false}, m_stop{false}, m_asked{false};
    std::thread m_thread;
};

// A question sent while a browser is in front carries the line built from the real X server, and
// never the PRIMARY selection another client holds.
TEST_F(FrontWindowX11Test, ChatQuestionsCarryTheScreenLine) {
    PrimaryOwner terminal("ghp_token_selected_in_a_terminal");
    ASSERT_TRUE(terminal.owning());
    struct App : pimu::test::ChatFixture {
        void TestBody() override {}
        using ChatFixture::front_window_reader;
        using ChatFixture::invoke;
        using ChatFixture::register_provider;
        using ChatFixture::SetUp;
        using ChatFixture::TearDown;
    } app;
    app.front_window_reader = x11::make_front_window_reader();
    app.SetUp();
    std::vector<pimu::chat::TurnRequest> seen;
    std::mutex seen_mutex;
    app.register_provider(pimu::chat::ProviderKind::Anthropic, pimu::test::answering_provider(&seen, &seen_mutex));
    make_active_window("firefox", "Release notes — Mozilla Firefox", nullptr);
    auto reply = app.invoke("chat_send", {{"query", "summarize"}});
    EXPECT_EQ(reply.kind, pimu::platform::Reply::Kind::Json) << reply.body;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].question.starts_with("[Context, not from the user: it is ")) << seen[0].question;
    EXPECT_TRUE(seen[0].question.ends_with(
        "; in front: firefox — “Release notes — Mozilla Firefox”; the user is browsing: summarize or explain the "
        "page and find things on it]\n\nsummarize"))
        << seen[0].question;
    EXPECT_FALSE(terminal.asked()) << "the selection's owner was asked for it";

    make_active_window("Pimu", "Pimu", nullptr);  // this program itself in front: no line
    reply = app.invoke("chat_send", {{"query", "again"}});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].question, "again");
    app.TearDown();
}

TEST(FrontWindowNoDisplayTest, NothingWithoutADisplay) {
    std::string old = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", ":987", 1);
    auto reader = x11::make_front_window_reader();
    EXPECT_FALSE(reader->trusted());
    EXPECT_FALSE(reader->front_window());
    if (!old.empty())
        ::setenv("DISPLAY", old.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

}  // namespace
