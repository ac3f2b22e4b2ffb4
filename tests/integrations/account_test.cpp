// Browser sign-in end to end on loopback: the desktop's opener is a recording xdg-open on PATH, curl
// (and once headless Chromium) plays the browser that the hosted page sends back to the listener,
// and a stand-in of the account service answers the exchange. Also the stored account as the page
// commands read it, and sign-out.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/log.hpp"
#include "core/secrets.hpp"
#include "integrations/account.hpp"
#include "platform/headless/shell.hpp"
#include "support/env_scope.hpp"
#include "support/program.hpp"
#include "support/service_stand_in.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include "core/runtime.hpp"

using Json = nlohmann::ordered_json;
namespace account = pimu::account;
using namespace pimu::test;
using namespace std::chrono_literals;

namespace {

const std::string k_signed_in =
    "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: 148\r\nconnection: close\r\n\r\n"
    "<html><body style=\"font:16px -apple-system,system-ui;text-align:center;padding:60px\">"
    "You're signed in to Pimu. You can close this tab.</body></html>";
const std::string k_mismatch =
    "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: 142\r\nconnection: close\r\n\r\n"
    "<html><body style=\"font:16px -apple-system,system-ui;text-align:center;padding:60px\">"
    "The sign-in answer didn't match. Try again.</body></html>";
const std::string k_waiting =
    "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: 125\r\nconnection: close\r\n\r\n"
    "<html><body style=\"font:16px -apple-system,system-ui;text-align:center;padding:60px\">"
    "Waiting for the sign-in\xE2\x80\xA6</body></html>";

// A plain connection to the listener, for what curl will not send: nothing at all, or too much.
class ConnectedSocket {
public:
    explicit ConnectedSocket(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~ConnectedSocket() { ::close(m_fd); }
    [[nodiscard]] bool connected() const { return m_connected; }
    ConnectedSocket(const ConnectedSocket&) = delete;
    ConnectedSocket& operator=(const ConnectedSocket&) = delete;

    bool send_all(const std::string& bytes) {
        for (std::size_t at = 0; m_connected && at < bytes.size();) {
            const auto n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return m_connected;
    }
    // Everything the peer writes until it closes, or what came within `limit`.
    std::string read_to_end(std::chrono::milliseconds limit) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + limit;
        char chunk[4096];
        while (m_connected) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            const auto n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int m_fd;
    bool m_connected = false;
};

}  // namespace

class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        stand_ins.add("xdg-open");
        env.set("PATH", stand_ins.bin().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
        states->manage(
            std::make_shared<account::Config>(account::Config{service.base(), "http://127.0.0.1:9/sign-in/"}));
    }
    void TearDown() override { states->clear(); }

    // Starts a sign-in and waits for the browser to be opened; answers the port and state it was given.
    void start(account::Timing timing = {}) {
        signing = std::async(std::launch::async, [this, timing] { return account::sign_in(app, timing); });
        auto calls = stand_ins.wait_calls(1);
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].size(), 2u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            calls[0][1], m, std::regex(R"(http://127\.0\.0\.1:9/sign-in/\?port=(\d+)&state=([A-Za-z0-9_-]{43}))")))
            << calls[0][1];
        port = m[1].str();
        state = m[2].str();
    }
    // What curl, as the browser, is answered when it posts `body`.
    std::string post(const std::string& body) {
        return run_tool({"curl", "-s", "--noproxy", "*", "--max-time", "30", "-i", "--data-raw", body,
                         "http://127.0.0.1:" + port + "/cb"});
    }
    std::expected<Json, std::string> finish() {
        if (signing.wait_for(60s) != std::future_status::ready)
            return std::unexpected(std::string("the sign-in did not end"));
        return signing.get();
    }
    [[nodiscard]] std::optional<std::string> stored() {
        return pimu::secrets::app_store(app).read_internal_secret("pimu-account");
    }

    TempHome home;
    StandIns stand_ins{home.path()};
    EnvScope env;
    ServiceStandIn service;
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    std::shared_ptr<pimu::States> states = std::make_shared<pimu::States>();
    pimu::App app{shell, runtime, states};
    std::future<std::expected<Json, std::string>> signing;
    std::string port, state;
};

TEST_F(AccountTest, SignsInThroughTheBrowserAndStoresTheAccount) {
    service.script(
        "/auth/firebase", 200,
        R"({"session":"sess-1","name":"Ada","email":"ada@x.test","picture":"https://x.test/a.png","extra":1})");
    start();
    // The browser's own page load first: the waiting page, and the listener keeps waiting.
    EXPECT_EQ(run_tool({"curl", "-s", "--noproxy", "*", "--max-time", "30", "-i", "http://127.0.0.1:" + port + "/"}),
              k_waiting);
    EXPECT_EQ(post("id_token=tok%2Bx+y&state=" + state), k_signed_in);
    auto done = finish();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(
        done->dump(),
        R"({"signedIn":true,"name":"Ada","email":"ada@x.test","picture":"https://x.test/a.png","configured":true})");
    EXPECT_EQ(stored(), R"({"session":"sess-1","name":"Ada","email":"ada@x.test","picture":"https://x.test/a.png"})");
    // The exchange carried the decoded token; the log names the sign-in and nothing secret.
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("POST /auth/firebase HTTP/1.1\r\n")) << requests[0];
    EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"id_token\":\"tok+x y\"}")) << requests[0];
    const std::string log = read_text(home.data() / "pimu.log");
    EXPECT_NE(log.find("account: signed in with Google"), std::string::npos);
    for (const std::string& secret : {state, std::string("sess-1"), std::string("tok")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // The listener is gone with the sign-in.
    EXPECT_EQ(run_tool({"curl", "-s", "--noproxy", "*", "--max-time", "10", "http://127.0.0.1:" + port + "/"}), "");

    EXPECT_EQ(account::sign_out(app).value(), Json());
    EXPECT_EQ(account::load(app).dump(), R"({"signedIn":false,"name":"","email":"","picture":"","configured":true})");
}

TEST_F(AccountTest, FailuresOfTheSignInLeaveTheStoredAccount) {
    ASSERT_TRUE(pimu::secrets::app_store(app).write_internal_secret("pimu-account", R"(["s0","Old","o@x.test",""])"));
    struct Case {
        const char* name;
        int status;
        std::string answer;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"the service refuses", 500, "{}", "Pimu's server refused the sign-in (500)."},
        {"an empty session", 200, R"({"session":"","name":"N"})", "Pimu's server sent no session."},
        {"no object", 200, R"(["session"])", "Pimu's server sent no session."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stand_ins.clear();
        service.script("/auth/firebase", c.status, c.answer);
        start();
        // The browser is told it is signed in before the exchange.
        EXPECT_EQ(post("state=" + state + "&id_token=t"), k_signed_in);
        auto done = finish();
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), c.want);
    }
    EXPECT_EQ(account::load(app).dump(),
              R"({"signedIn":true,"name":"Old","email":"o@x.test","picture":"","configured":true})");
}

TEST_F(AccountTest, RequestsThatAreNoCallbackKeepTheListenerWaiting) {
    service.script("/auth/firebase", 200, R"({"session":"s2"})");
    account::Timing timing;
    timing.read_limit = 1s;
    start(timing);
    // An empty token, a missing state, a body that is no query, and an oversized request.
    for (const std::string& body :
         {"id_token=&state=" + state, std::string("id_token=t"), std::string("%zz=1&id_token=t&state=x y")})
        EXPECT_EQ(post(body), k_waiting) << body;
    {
        // One byte over the limit in all, so that the listener has read every byte when it gives up.
        ConnectedSocket big(std::stoi(port));
        const std::string head = "POST / HTTP/1.1\r\nContent-Length: 99999\r\n\r\n";
        ASSERT_TRUE(big.send_all(head + std::string(16'385 - head.size(), 'a')));
        EXPECT_EQ(big.read_to_end(30s), k_waiting);
    }
    // A connection that sends nothing is dropped after the read limit, with the waiting page.
    {
        ConnectedSocket silent(std::stoi(port));
        EXPECT_EQ(silent.read_to_end(60s), k_waiting);
    }
    EXPECT_EQ(post("id_token=t&state=" + state), k_signed_in);
    auto done = finish();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(stored(), R"({"session":"s2","name":"","email":"","picture":""})");
}

TEST_F(AccountTest, TheDeadlineEndsASignInAndASilentConnectionCannotHoldIt) {
    account::Timing timing;
    timing.deadline = 5s;
    timing.read_limit = 120s;  // the deadline bounds the read of a silent connection too
    start(timing);
    ConnectedSocket silent(std::stoi(port));
    // Without the bound the silent connection would hold the sign-in for the whole read limit.
    ASSERT_EQ(signing.wait_for(60s), std::future_status::ready);
    auto done = signing.get();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "Sign-in took too long.");
    // The deadline is a hard stop: the connection is closed, without a page.
    EXPECT_EQ(silent.read_to_end(30s), "");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountTest, ConnectionsQueuedAtTheDeadlineDoNotProlongIt) {
    account::Timing timing;
    timing.deadline = 2s;
    timing.read_limit = 120s;
    start(timing);
    // Far more silent connections than are read at once: the rest wait in the listener's queue.
    // Taken one by one past the deadline, even a quarter of a second each, they would hold the
    // sign-in open for minutes.
    std::vector<std::unique_ptr<ConnectedSocket>> queued;
    for (int i = 0; i < 600; ++i)
        queued.push_back(std::make_unique<ConnectedSocket>(std::stoi(port)));
    ASSERT_EQ(signing.wait_for(60s), std::future_status::ready);
    auto done = signing.get();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "Sign-in took too long.");
}

TEST_F(AccountTest, ASilentConnectionDoesNotHoldUpTheBrowsersAnswer) {
    service.script("/auth/firebase", 200, R"({"session":"s4"})");
    account::Timing timing;
    timing.read_limit = 120s;
    start(timing);
    // Browsers keep idle connections of their own open beside the one that posts.
    ConnectedSocket idle(std::stoi(port));
    ASSERT_TRUE(idle.connected());
    EXPECT_EQ(post("id_token=t&state=" + state), k_signed_in);
    auto done = finish();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(stored(), R"({"session":"s4","name":"","email":"","picture":""})");
}

TEST_F(AccountTest, AnAnswerWithAnotherStateIsRefusedAndTheWaitGoesOn) {
    service.script("/auth/firebase", 200, R"({"session":"s5"})");
    account::Timing timing;
    timing.deadline = 120s;
    start(timing);
    // Any local process can post to the port: a wrong state is not told it signed in, and the
    // browser's right answer still counts.
    EXPECT_EQ(post("id_token=forged&state=" + std::string(43, 'A')), k_mismatch);
    EXPECT_EQ(post("id_token=t&state=" + state), k_signed_in);
    auto done = finish();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(stored(), R"({"session":"s5","name":"","email":"","picture":""})");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].ends_with(R"({"id_token":"t"})")) << requests[0];

    // Only wrong answers until the deadline: the error says what came.
    stand_ins.clear();
    timing.deadline = 3s;
    start(timing);
    EXPECT_EQ(post("id_token=forged&state=" + std::string(43, 'B')), k_mismatch);
    done = finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "The sign-in answer didn't match. Try again.");
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(AccountTest, AHeadlessBrowserPostsTheFormAsThePageWould) {
    if (!on_path("chromium"))
        GTEST_SKIP() << "chromium is not installed";
    service.script("/auth/firebase", 200, R"({"session":"s3","name":"Bo"})");
    start();
    // The hosted page's last step: a form posted to the loopback port.
    const auto page = home.path() / "callback.html";
    write_text(page, "<form method=post action='http://127.0.0.1:" + port +
                         "/'><input name=id_token value='g.token'><input name=state value='" + state +
                         "'></form><script>document.forms[0].submit()</script>");
    Program browser({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--user-data-dir=" + (home.path() / "chromium").string(), "file://" + page.string()},
                    home.path() / "chromium.log");
    auto done = finish();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ((*done)["name"], "Bo");
    EXPECT_NE(service.requests().at(0).find(R"({"id_token":"g.token"})"), std::string::npos);
}

TEST(AccountPieces, StoredAccountsAsRead) {
    TempHome home;
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime;
    auto states = std::make_shared<pimu::States>();
    pimu::App app{shell, runtime, states};
    struct Case {
        const char* stored;
        bool signed_in;
        const char* name;
    };
    const std::vector<Case> cases = {
        {R"({"picture":"p","email":"e","name":"n","session":"s"})", true, "n"},
        {R"(["s","n","e","p"])", true, "n"},
        {R"({"session":"","name":"n","email":"e","picture":"p"})", false, "n"},
        {"not json", false, ""},
        {R"({"session":"s","name":"n","email":"e"})", false, ""},
        {R"({"session":"s","session":"t","name":"n","email":"e","picture":"p"})", false, ""},
        {R"({"session":"s","name":1,"email":"e","picture":"p"})", false, ""},
        {R"(["s","n","e"])", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(pimu::secrets::app_store(app).write_internal_secret("pimu-account", c.stored));
        const Json status = account::load(app);
        EXPECT_EQ(status["signedIn"], c.signed_in);
        EXPECT_EQ(status["name"], c.name);
    }
    // The build's own addresses are placeholders: not set up, and nothing is opened.
    EXPECT_FALSE(account::is_configured(account::build_config()));
    EXPECT_EQ(account::load(app)["configured"], false);
    EXPECT_EQ(account::sign_in(app).error(), "Sign-in isn't set up in this build yet.");
    states->clear();
}

TEST(AccountPieces, StatesAndRequestBodies) {
    const std::string a = account::random_state(), b = account::random_state();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9_-]{43}")));
    struct Case {
        std::string buffer;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "abc"},
        {"POST / HTTP/1.1\r\ncontent-length: +3\r\n\r\nabcdef", "abc"},
        {"POST / HTTP/1.1\r\nCONTENT-LENGTH:  2 \r\n\r\nab", "ab"},
        {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\nabc", ""},
        {"GET / HTTP/1.1\r\n\r\n", ""},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", std::nullopt},
        {"POST / HTTP/1.1\r\nHost: x", std::nullopt},
        {std::string(16'385, 'a'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer.substr(0, 40));
        EXPECT_EQ(account::request_body(c.buffer), c.want);
    }
    auto cb = account::parse_callback("  state=s%20t&id_token=a+b&id_token=second\n");
    ASSERT_TRUE(cb.has_value());
    EXPECT_EQ(cb->id_token, "a b");
    EXPECT_EQ(cb->state, "s t");
    EXPECT_FALSE(account::parse_callback("id_token=a&state=").has_value());
    EXPECT_FALSE(account::parse_callback("id_token=a b&state=s").has_value());  // does not parse
}
