// The covers of the music watch, downloaded from a loopback HTTPS server (python3's http.server
// behind TLS, tests/integrations/https_files.py) whose certificate a test authority signed: a
// picture becomes a data URL sent as "spotify-artwork" and is kept; anything else is logged and
// dropped; a server the authority did not sign is refused.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/net.hpp"
#include "core/runtime.hpp"
#include "integrations/spotify_mac.hpp"
#include "platform/headless/shell.hpp"
#include "support/child_lines.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// The path comes from the source tree, so the tests find the script whatever folder they are
// started in.
const fs::path k_server = fs::path(pimu::test::source_dir()) / "tests/integrations/https_files.py";

// The exit status alone decides the result; what the tool prints is dropped. `status` starts at
// -1, so a run that leaves it untouched counts as a failure.
bool run_openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = -1;
    (void)pimu::test::run_tool(argv, &status);
    return status == 0;
}

// A certificate authority of the test's own and a server certificate for 127.0.0.1 it signed.
bool make_authority(const fs::path& dir, const std::string& name) {
    // "trusted" with "-ca.pem" gives dir/trusted-ca.pem, so the files of both authorities lie in
    // one folder without overwriting each other.
    auto at = [&](const char* file) { return (dir / (name + file)).string(); };
    // The order matters: the self-signed authority first, then the server's key and signing
    // request, then the certificate made from both. `-nodes` leaves the keys without a passphrase,
    // so nothing stops to ask for one. The last step also reads the ".ext" file, which the caller
    // must have written before.
    return run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        at("-ca.key"), "-out", at("-ca.pem"), "-days", "2", "-subj", "/CN=Pimu test authority"}) &&
           run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        at("-server.key"), "-out", at("-server.csr"), "-subj", "/CN=127.0.0.1"}) &&
           run_openssl({"x509", "-req", "-in", at("-server.csr"), "-CA", at("-ca.pem"), "-CAkey", at("-ca.key"),
                        "-CAcreateserial", "-out", at("-server.pem"), "-days", "2", "-extfile", at(".ext")});
}

}  // namespace

// Each test gets its own home folder, certificates, server and application, so covers kept, log
// lines and request counts of one test cannot reach another.
class SpotifyCoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here and the test body does not run, but TearDown still does, with
        // `server` null.
        if (!pimu::test::on_path("openssl"))
            GTEST_SKIP() << "openssl is missing";
        fs::create_directories(dir / "files");
        // Both authorities sign for the same address, so in the refusal test the signer is the one
        // thing that differs.
        for (const char* name : {"trusted", "stranger"}) {
            // The address has to be a subjectAltName of the certificate, because TLS clients match
            // an IP address against that field. Without it even the right authority's server would
            // be refused.
            pimu::test::write_text(dir / (std::string(name) + ".ext"), "subjectAltName=IP:127.0.0.1\n");
            ASSERT_TRUE(make_authority(dir, name)) << name;
        }
        base = serve_with("trusted");
        ASSERT_FALSE(base.empty()) << pimu::test::read_text(dir / "server.log");

        shell.add_window("island");
        // The authority file has to be set before the watcher is made from `timing`; it is what
        // lets a download accept the test's own server.
        pimu::spotify_mac::Timing timing;
        timing.cover_ca_file = dir / "trusted-ca.pem";
        states->manage(std::make_shared<pimu::spotify_mac::Watcher>(timing));
    }
    // The states go first, while the server and the application they work with still exist.
    void TearDown() override {
        states->clear();
        if (server)
            server->end();
    }

    // Starts the server with the certificate `authority` signed; its address, or "" when it did not start.
    std::string serve_with(const std::string& authority) {
        // One server runs at a time: a second call ends the first, and from then on `base` names
        // an address that is no longer served.
        if (server)
            server->end();
        // The output is piped because the port is read from it below; server.log is where
        // `fetches` later counts requests.
        server = std::make_unique<pimu::test::Program>(
            std::vector<std::string>{"/usr/bin/python3", k_server.string(), (dir / "files").string(),
                                     (dir / (authority + "-server.pem")).string(),
                                     (dir / (authority + "-server.key")).string()},
            pimu::test::Program::Options{.output = dir / "server.log", .piped = true});
        // The first line the server prints is taken as its port. Waiting for it also keeps a test
        // from asking too early; if the output ends without a line, the address is empty and the
        // caller's assertion stops the test.
        pimu::test::ChildLines lines(server->out());
        auto port = lines.next();
        return port ? "https://127.0.0.1:" + *port + "/" : "";
    }

    void serve(const std::string& name, const std::string& bytes) {
        pimu::test::write_text(dir / "files" / name, bytes);
    }

    // Artwork events sent to the island, oldest first, parsed anew on each call; tests compare the
    // count before and after a step.
    [[nodiscard]] std::vector<Json> artworks() const {
        std::vector<Json> out;
        for (const auto& e : shell.events())
            if (e.event == "spotify-artwork" && e.target == "island")
                out.push_back(Json::parse(e.payload_json));
        return out;
    }
    [[nodiscard]] std::string log() const { return pimu::test::read_text(home.data() / "pimu.log"); }
    // GET lines the server has answered for `name`.
    [[nodiscard]] int fetches(const std::string& name) const {
        std::string text = pimu::test::read_text(dir / "server.log");
        int n = 0;
        // The slash before the name and the space after it keep longer names from matching. Moving
        // `at` one past each hit stops the loop from finding the same line again.
        for (std::size_t at = 0; (at = text.find("GET /" + name + " ", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }

    pimu::test::TempHome home;
    // Initialised from `home`, so it must stay declared after it.
    fs::path dir = home.path() / "tls";
    std::unique_ptr<pimu::test::Program> server;
    std::string base;
    pimu::platform::headless::Shell shell;
    pimu::runtime::Runtime runtime{1, 2};
    std::shared_ptr<pimu::States> states = std::make_shared<pimu::States>();
    // Declared last and so destroyed first, before the shell, runtime and states it was given.
    pimu::App app{shell, runtime, states};
};

TEST_F(SpotifyCoverTest, APictureBecomesADataUrlAndAnythingElseIsLogged) {
    // The `s` suffix keeps the NUL bytes. As a plain literal the string would end after the 8
    // signature bytes instead of holding all 16.
    const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
    serve("cover.png", png);
    serve("gif8", "GIF8");
    // Four letters, four NULs and three letters make 11 bytes, one short of the full WEBP mark.
    serve("webp11", "RIFF\0\0\0\0WEB"s);
    serve("jpeg", "\xFF\xD8\xFF\xE0 jfif"s);
    // 3 MiB and 3 bytes. It begins as a real JPEG does, so its size is the one reason to drop it.
    serve("big.jpg", "\xFF\xD8\xFF"s + std::string(3 * 1024 * 1024, 'x'));

    struct Case {
        std::string name;
        std::string file;
        std::string data_url;  // empty: no artwork, this log line instead
        std::string log_line;
    };
    const std::vector<Case> cases{
        {"a PNG", "cover.png", "data:image/png;base64," + pimu::net::base64_encode(png), ""},
        {"a JPEG", "jpeg", "data:image/jpeg;base64," + pimu::net::base64_encode("\xFF\xD8\xFF\xE0 jfif"s), ""},
        {"missing", "nothing-here", "", "spotify: cover not loaded (HTTP 404)"},
        {"four bytes GIF8", "gif8", "", "spotify: cover not loaded (not an image)"},
        {"a WEBP of 11 bytes", "webp11", "", "spotify: cover not loaded (not an image)"},
        {"over 3 MiB", "big.jpg", "", "spotify: cover not loaded (The server's answer is too large.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = artworks().size();
        // The result is checked right after the call without waiting: the download, the event and
        // the log line are all done when `fetch_cover` returns.
        pimu::spotify_mac::fetch_cover(app, base + c.file);
        if (c.data_url.empty()) {
            EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
            EXPECT_EQ(artworks().size(), before);
        } else {
            // A fatal check, because `back()` on an empty list would be undefined.
            ASSERT_EQ(artworks().size(), before + 1);
            EXPECT_EQ(artworks().back(), (Json{{"artUrl", base + c.file}, {"dataUrl", c.data_url}}));
        }
    }
}

TEST_F(SpotifyCoverTest, AServerTheAuthorityDidNotSignIsRefused) {
    // The same server, with the other authority's certificate.
    std::string stranger = serve_with("stranger");
    ASSERT_FALSE(stranger.empty());
    // The picture exists and has a valid PNG signature, so neither a 404 nor its type can explain
    // the missing artwork.
    serve("cover.png", "\x89PNG\r\n\x1A\n"s);
    pimu::spotify_mac::fetch_cover(app, stranger + "cover.png");
    EXPECT_TRUE(artworks().empty());
    // The text ends at the parenthesis, leaving the reason open, as its wording is not what this
    // test is about.
    EXPECT_NE(log().find("spotify: cover not loaded ("), std::string::npos);
    EXPECT_EQ(fetches("cover.png"), 0) << "no request goes to a server that is not trusted";
}

TEST_F(SpotifyCoverTest, ACoverIsDownloadedOnceAndSentAgainWithEveryChange) {
    serve("cover.png", "\x89PNG\r\n\x1A\n"s);
    // `playing` keeps its default of false, so the paused rule for position changes applies below.
    pimu::spotify_mac::NowPlaying state;
    state.running = true;
    state.track = pimu::spotify_mac::Track{"spotify:track:1", "T", "A", "B", 200, base + "cover.png"};
    state.position_at = pimu::spotify_mac::wall_clock_ms();

    pimu::spotify_mac::emit_state(app, state, false);
    // Unlike `fetch_cover`, `emit_state` does not wait for the download, so the first artwork has
    // to be waited for.
    ASSERT_TRUE(pimu::test::wait_until([&] { return artworks().size() == 1; }, 20s));
    // Paused now: the new state is followed by the kept cover, without a download.
    state.position += 5;
    // Five seconds is well over the half second a paused position may move, so the state is sent
    // again. The second artwork is checked at once, since a kept cover goes out within the call.
    pimu::spotify_mac::emit_state(app, state, false);
    ASSERT_EQ(artworks().size(), 2u);
    EXPECT_EQ(artworks()[0], artworks()[1]);
    EXPECT_EQ(fetches("cover.png"), 1);

    // A cover that cannot be loaded is asked for again by the next unchanged poll.
    state.track->art_url = base + "missing.png";
    pimu::spotify_mac::emit_state(app, state, false);
    ASSERT_TRUE(pimu::test::wait_until([&] { return fetches("missing.png") == 1; }, 20s));
    // The server may log the request before the client has handled the answer. Waiting for the 404
    // in the log makes sure the first attempt has failed before the next poll.
    ASSERT_TRUE(pimu::test::wait_until([&] { return log().find("HTTP 404") != std::string::npos; }, 20s));
    pimu::spotify_mac::emit_state(app, state, false);
    EXPECT_TRUE(pimu::test::wait_until([&] { return fetches("missing.png") == 2; }, 20s));
    EXPECT_EQ(artworks().size(), 2u);
}
