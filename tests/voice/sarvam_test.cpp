// The cloud voice against a loopback stand-in of the voice service: the request it sends, what it
// does with each kind of answer, and when it is usable at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "integrations/account.hpp"
#include "platform/headless/shell.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"
#include "support/wav_bytes.hpp"
#include "voice/sarvam.hpp"

using namespace std::chrono_literals;

namespace pimu::voice::sarvam {
namespace {

// The server sends exactly these bytes as its body, and the same string is what fetch() must hand
// back unchanged.
const std::string k_wav = test::wav_file(24000, {{1000, 5000}});

// One application signed in to a voice service at `base`, with a clock the test moves.
struct Signed {
    // The account service is managed before the voice is made, and an empty session writes no
    // account at all. The clock lambda captures this, so a Signed must stay where it was built
    // while its voice may read the time.
    Signed(platform::Shell& shell, runtime::Runtime& runtime, const std::string& base, const std::string& session)
        : app(shell, runtime, states) {
        states->manage(std::make_shared<account::Config>(account::Config{base, "http://127.0.0.1:9/sign-in/"}));
        if (!session.empty())
            store_account(session);
        cloud = std::make_shared<CloudVoice>(app.weak(), Timing{}, [this] { return now.load(); });
    }
    // Runs before the members are destroyed, so the managed states go while app is still whole.
    ~Signed() { states->clear(); }
    // A failed ASSERT_TRUE leaves only this helper; the test that called it goes on. An empty
    // session is allowed and gives a stored account that carries none.
    void store_account(const std::string& session) {
        nlohmann::json account{{"session", session}, {"name", "Ada"}, {"email", "ada@example.test"}, {"picture", ""}};
        ASSERT_TRUE(secrets::app_store(app).write_internal_secret("pimu-account", account.dump()).has_value());
    }
    [[nodiscard]] bool has_account() const { return account::read_account(app).has_value(); }

    // Declared ahead of app because app's initialiser takes it; members are built in the order
    // they are declared.
    std::shared_ptr<States> states = std::make_shared<States>();
    App app;
    // Counted in seconds. It starts far from 0, which paused_until() uses for "not paused", so a
    // pause set here ends at 1,000,060 and can't be mistaken for none.
    std::atomic<std::uint64_t> now{1'000'000};
    // Declared last, so this reference is dropped first, while the clock it reads and the app are
    // still there.
    std::shared_ptr<CloudVoice> cloud;
};

class CloudVoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell.add_window("island");
        shell.add_window("settings");
    }
    [[nodiscard]] std::string log() const { return test::read_text(home.data() / "pimu.log"); }
    // Counts since the shell was made, so a test that runs several cases on one shell must compare
    // with the count before each case.
    [[nodiscard]] std::size_t expired_events() const {
        std::size_t n = 0;
        for (const auto& e : shell.events())
            n += e.event == "account-expired" && e.target == "*" ? 1 : 0;
        return n;
    }

    test::TempHome home;
    platform::headless::Shell shell;
    runtime::Runtime runtime;
};

TEST_F(CloudVoiceTest, SendsTheSessionAndTheFirst2400Characters) {
    test::LoopbackServer server(test::LoopbackServer::respond(200, k_wav, {"Content-Type: audio/wav"}));
    Signed signed_in(shell, runtime, server.url(""), "session-123");
    // The letters change at 2,000, ahead of the cut, so the expected body shows both that the
    // start is kept and where it ends: 2,000 a's and 400 b's.
    std::string text(2000, 'a');
    text += std::string(1000, 'b');
    auto audio = signed_in.cloud->fetch(text);
    ASSERT_TRUE(audio);
    EXPECT_EQ(*audio, k_wav);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const std::string& raw = requests[0];
    EXPECT_TRUE(raw.starts_with("POST /tts HTTP/1.1\r\n")) << raw.substr(0, 80);
    EXPECT_NE(raw.find("\r\nAuthorization: Bearer session-123\r\n"), std::string::npos);
    EXPECT_NE(raw.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    // The 4 skips the blank line's two CRLFs. Comparing parsed JSON leaves spacing free but still
    // refuses any additional key.
    auto body = nlohmann::json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
    EXPECT_EQ(body, (nlohmann::json{{"text", std::string(2000, 'a') + std::string(400, 'b')}}));
    EXPECT_NE(log().find("voice: Pimu voice ready in "), std::string::npos);
    EXPECT_NE(log().find(" s (en-IN)"), std::string::npos);
}

TEST_F(CloudVoiceTest, LanguageOfTheLogLine) {
    struct Case {
        const char* text;
        const char* language;
    };
    // One Devanagari character is enough: the third text is mostly Latin and still counts as
    // Hindi. The Bengali letter shows that being outside ASCII doesn't suffice.
    const Case cases[] = {
        {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", "hi-IN"},  // Devanagari
        {"namaste, aap kaise hain", "en-IN"},                                                   // romanised
        {"caf\xC3\xA9 \xE0\xA5\xBF", "hi-IN"},  // U+097F, the block's end
        {"\xE0\xA6\x85", "en-IN"},              // Bengali, just after it
    };
    for (const auto& c : cases)
        EXPECT_EQ(language_of(c.text), c.language) << c.text;

    test::LoopbackServer server(test::LoopbackServer::respond(200, k_wav));
    Signed signed_in(shell, runtime, server.url(""), "s");
    ASSERT_TRUE(signed_in.cloud->fetch(cases[0].text));
    EXPECT_NE(log().find(" s (hi-IN)"), std::string::npos) << log();
}

TEST_F(CloudVoiceTest, EachAnswerHasItsOwnOutcome) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        // What is expected after one fetch: audio returned, a pause set, the account still stored,
        // and an account-expired event sent to every window.
        bool audio, paused, account_kept, expired;
        const char* log_line;
    };
    // "RIFF" and 40 bytes make 44, the size of a bare WAV header, so that body is refused despite
    // its right start. A bad body under status 200 neither pauses the voice nor signs out, and the
    // log still says "ready in".
    const Case cases[] = {
        {"a WAV file", 200, k_wav, true, false, true, false, "voice: Pimu voice ready in"},
        {"44 bytes are too few", 200, "RIFF" + std::string(40, 'x'), false, false, true, false, "ready in"},
        {"not a WAV file", 200, std::string(100, 'x'), false, false, true, false, "ready in"},
        {"server error pauses", 500, "oops", false, true, true, false, "voice: Pimu voice answered 500\n"},
        {"unknown status pauses", 404, "", false, true, true, false, "voice: Pimu voice answered 404\n"},
        {"refused session signs out", 401, "", false, false, false, true,
         "voice: Pimu voice answered 401, signing out"},
        {"forbidden session signs out", 403, "", false, false, false, true,
         "voice: Pimu voice answered 403, signing out"},
    };
    // The fixture's shell and log outlive each round, so events and log text are judged by what
    // the round added.
    std::size_t expired_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackServer server(test::LoopbackServer::respond(c.status, c.body));
        // A new voice and a freshly stored account for each row, so the pause or sign-out of one
        // row can't reach the next.
        Signed signed_in(shell, runtime, server.url(""), "session-9");
        ASSERT_TRUE(signed_in.cloud->available());
        const auto log_before = log().size();
        EXPECT_EQ(signed_in.cloud->fetch("Hello.").has_value(), c.audio);
        EXPECT_EQ(signed_in.cloud->paused_until() != 0, c.paused);
        EXPECT_EQ(signed_in.has_account(), c.account_kept);
        EXPECT_EQ(expired_events() - expired_before, c.expired ? 1U : 0U);
        expired_before = expired_events();
        EXPECT_NE(log().substr(log_before).find(c.log_line), std::string::npos) << log().substr(log_before);
        // Paused or signed out, it is not used; otherwise it still is.
        EXPECT_EQ(signed_in.cloud->available(), !c.paused && c.account_kept);
        if (c.paused) {
            // The end of the pause is exclusive: at 1,000,059 the voice is still off, at 1,000,060
            // it is back.
            EXPECT_EQ(signed_in.cloud->paused_until(), signed_in.now.load() + 60);
            signed_in.now += 59;
            EXPECT_FALSE(signed_in.cloud->available());
            signed_in.now += 1;
            EXPECT_TRUE(signed_in.cloud->available());
        }
    }
}

TEST_F(CloudVoiceTest, UnreachableServicePausesForAMinute) {
    std::string base;
    {
        // Lives only long enough to be given a port; leaving the block frees it, and the address
        // in base then refuses connections.
        test::LoopbackServer gone(test::LoopbackServer::respond(200, k_wav));
        base = gone.url("");
    }  // nothing listens there any more
    Signed signed_in(shell, runtime, base, "s");
    EXPECT_FALSE(signed_in.cloud->fetch("Hello.").has_value());
    EXPECT_EQ(signed_in.cloud->paused_until(), signed_in.now.load() + 60);
    EXPECT_FALSE(signed_in.cloud->available());
    EXPECT_NE(log().find("voice: Pimu voice unreachable, using this computer's voice for a minute"), std::string::npos);
    EXPECT_TRUE(signed_in.has_account());
}

TEST_F(CloudVoiceTest, UsableOnlyWithAServiceAndASession) {
    test::LoopbackServer server(test::LoopbackServer::respond(200, k_wav));
    {
        Signed nobody(shell, runtime, server.url(""), "");
        EXPECT_FALSE(nobody.cloud->available());
        EXPECT_FALSE(nobody.cloud->fetch("Hello.").has_value());
        nobody.store_account("");  // an account without a session
        EXPECT_FALSE(nobody.cloud->available());
        EXPECT_FALSE(nobody.cloud->fetch("Hello.").has_value());
    }
    {
        // A session alone isn't enough: available() turns this base down.
        Signed unset(shell, runtime, "https://REPLACE.invalid", "s");
        EXPECT_FALSE(unset.cloud->available());
    }
    // Both fetches above gave up before they contacted the server.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace pimu::voice::sarvam
