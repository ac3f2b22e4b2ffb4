// voice_download through the command table, as the Voice page calls it, against a loopback HTTPS
// server (tests/voice/https_models.py) whose self-signed certificate the test trusts through the
// model source start-up wires in; small model files of the test's own, a stand-in speech engine
// on PATH and an in-memory microphone so that voice mode can start once the models are there.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "pages/commands.hpp"
#include "pages/events.hpp"
#include "platform/headless/shell.hpp"
#include "support/child_lines.hpp"
#include "support/fake_cli.hpp"
#include "support/memory_audio.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"
#include "voice/model_files.hpp"
#include "voice/voice.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pimu::voice {
namespace {

// Runs the voice_download command from the page's side and checks four things: its reply, the
// files left in the models directory, the progress events the shell recorded and the requests in
// the server's log. SetUp writes two small models into a served directory, takes their checksums,
// starts the server and learns its port; only then can start_mode build a Mode that points at it.
// The shell, the App's states and the fixture then share that Mode, so TearDown takes them apart
// in a fixed order.
const fs::path k_server = fs::path(test::source_dir()) / "tests/voice/https_models.py";

using test::model_bytes;
using test::sha256sum;

class VoiceDownload : public ::testing::Test {
protected:
    test::TempHome home;
    test::FakeCli engine{home, "whisper-cli", "whisper_cli.py"};
    fs::path served = home.path() / "served";
    fs::path models = home.data() / "voice";
    // The sizes decide the expected total: engine_allowance + 200,000 + 120,000.
    std::string tiny = model_bytes(200'000, 'a'), base = model_bytes(120'000, 'b');
    std::string tiny_sha, base_sha;
    std::vector<ModelFile> rows;
    std::unique_ptr<test::Program> server;
    std::string base_url;
    std::shared_ptr<test::MemoryAudio> audio = std::make_shared<test::MemoryAudio>();
    platform::headless::Shell shell;
    // Optional, because both are built in SetUp only after the openssl check; a skipped test
    // leaves them empty.
    std::optional<runtime::Runtime> runtime;
    std::optional<App> app;
    std::shared_ptr<Mode> mode;

    void SetUp() override {
        if (!test::on_path("openssl"))
            GTEST_SKIP() << "openssl is missing";
        serve("ggml-tiny.en.bin", tiny);
        serve("ggml-base.bin", base);
        // Taken from the good files before a test replaces them, so the rows keep the right
        // checksums whatever is served later.
        tiny_sha = sha256sum(served / "ggml-tiny.en.bin");
        base_sha = sha256sum(served / "ggml-base.bin");
        // The third row has no size and its file is never served. It stands for a model the
        // command must leave alone, so total() doesn't count it.
        rows = {{"ggml-tiny.en.bin", tiny_sha, tiny.size()},
                {"ggml-base.bin", base_sha, base.size()},
                {"ggml-large-v3-turbo-q5_0.bin", tiny_sha, std::nullopt}};
        fs::create_directories(home.path() / "tls");
        // The pipe carries the port back to the test, while the log file is what fetches() reads.
        server = std::make_unique<test::Program>(
            std::vector<std::string>{"/usr/bin/python3", k_server.string(), served.string(),
                                     (home.path() / "tls").string(), "40"},
            test::Program::Options{.output = home.path() / "server.log", .piped = true});
        // The server's first line is its port. Without one the assertion ends SetUp, prints the
        // server's log and the test body doesn't run.
        auto port = test::ChildLines(server->out()).next();
        ASSERT_TRUE(port) << test::read_text(home.path() / "server.log");
        base_url = "https://127.0.0.1:" + *port + "/models/";

        audio->add({"mic", {platform::SampleFormat::Float32, "float32le", 1, 16'000}});
        runtime.emplace(1, 2);
        app.emplace(shell, *runtime, std::make_shared<States>());
        shell.add_window("settings");
        // The handler works on the App, so it is set after the App exists and before the shell
        // starts running in the background.
        shell.set_invoke_handler(commands::invoke_handler(*app));
        shell.run_in_background();
    }
    void TearDown() override {
        // googletest calls TearDown after a skipped or failed SetUp too, hence the null checks.
        // Voice mode is switched off while the runtime and shell that its callbacks use are still
        // there; the states and the fixture then let go of the Mode, and the server goes last.
        if (mode)
            mode->set_enabled(false);
        if (runtime)
            runtime->shutdown();
        shell.quit();
        if (app)
            app->states().clear();
        mode.reset();
        if (server)
            server->end();
    }

    void serve(const std::string& name, const std::string& bytes) { test::write_text(served / name, bytes); }

    // Voice mode as start-up builds it, its models fetched from the loopback server.
    void start_mode() {
        ModeParts parts;
        parts.data_dir = home.data();
        parts.input = audio;
        // Sends voice mode's events to the shell, where progress() finds them afterwards.
        parts.to_all = [this](std::string_view event, const Json& payload) {
            (void)events::emit_all(shell, event, payload);
        };
        parts.models = {.base_url = base_url, .ca_file = home.path() / "tls/cert.pem", .rows = rows, .total = total()};
        mode = std::make_shared<Mode>(std::move(parts));
        app->states().manage(mode);
    }
    [[nodiscard]] std::uint64_t total() const { return engine_allowance + tiny.size() + base.size(); }

    std::future<platform::Reply> download() { return shell.invoke("settings", "voice_download", "{}"); }
    // The time limit turns a hung command into an error reply, so the test fails with "<no
    // answer>" instead of blocking.
    static platform::Reply answer(std::future<platform::Reply> reply) {
        if (reply.wait_for(60s) != std::future_status::ready)
            return platform::Reply::error("<no answer>");
        return reply.get();
    }

    [[nodiscard]] std::vector<nlohmann::json> progress() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : shell.events())
            if (e.event == "voice-download" && e.target == "*")
                out.push_back(nlohmann::json::parse(e.payload_json));
        return out;
    }
    // GET lines the server answered for `name`.
    [[nodiscard]] int fetches(const std::string& name) const {
        std::string log = test::read_text(home.path() / "server.log");
        int n = 0;
        // The space after the name ends the path, so "GET /models/ggml-tiny.en.bin HTTP/1.1"
        // counts but a longer name that starts the same doesn't. Stepping one past each hit makes
        // the next search move on.
        for (std::size_t at = 0; (at = log.find("GET /models/" + name + " ", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
};

TEST_F(VoiceDownload, FetchesTheModelsReportsProgressAndStartsVoiceMode) {
    test::write_text(home.data() / "settings.json", R"({"voiceEnabled": true})");
    start_mode();
    auto reply = answer(download());
    ASSERT_EQ(reply.kind, platform::Reply::Kind::Json) << reply.body;
    // downloadSize is a fixed figure in the status; it doesn't follow the small total this test
    // passes in.
    EXPECT_EQ(
        reply.body,
        R"({"ready":true,"listening":true,"downloading":false,"downloadSize":234584820,"supported":true,"cloudReady":false})");
    EXPECT_EQ(test::read_text(models / "ggml-tiny.en.bin"), tiny);
    EXPECT_EQ(test::read_text(models / "ggml-base.bin"), base);
    EXPECT_FALSE(fs::exists(models / "ggml-large-v3-turbo-q5_0.bin"));
    // The reply can come before the loop has opened its stream, so this waits.
    EXPECT_TRUE(test::wait_until([&] { return audio->open_streams("mic") == 1; }, 30s)) << "voice mode runs";

    // Several reports while the bytes come in, in order and never past the total, then done = total.
    auto events = progress();
    ASSERT_GE(events.size(), 2U);
    // Progress starts from the allowance, not from zero. Equal neighbours are accepted; only a
    // step back fails.
    std::uint64_t previous = engine_allowance;
    for (const auto& e : events) {
        EXPECT_EQ(e.dump(), nlohmann::json({{"done", e["done"]}, {"total", total()}}).dump()) << "done, then total";
        EXPECT_GE(e["done"].get<std::uint64_t>(), previous);
        previous = e["done"].get<std::uint64_t>();
    }
    EXPECT_EQ(events.back()["done"], total());

    // A second call finds both files and fetches nothing.
    shell.clear_events();
    // The events were cleared but the log wasn't: a count still at 1 proves that this call fetched
    // nothing, and the single report left is its own.
    EXPECT_EQ(answer(download()).kind, platform::Reply::Kind::Json);
    EXPECT_EQ(fetches("ggml-tiny.en.bin"), 1);
    EXPECT_EQ(fetches("ggml-base.bin"), 1);
    ASSERT_EQ(progress().size(), 1U);
}

TEST_F(VoiceDownload, WithTheSettingOffVoiceModeStaysOff) {
    start_mode();
    auto reply = answer(download());
    EXPECT_EQ(nlohmann::json::parse(reply.body)["ready"], true) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["listening"], false);
    EXPECT_EQ(audio->opened_total(), 0U);
}

TEST_F(VoiceDownload, FailuresAnswerTheirTextAndKeepNoBadFile) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;  // empty: the transport's own text
    };
    // The cases share one Mode, so each also shows that the failure before it left the command
    // usable. "server down" has to be last, since nothing starts the server again. The wrong file
    // keeps the right length, so only its checksum can give it away.
    const Case cases[] = {
        {"wrong checksum", [&] { serve("ggml-tiny.en.bin", model_bytes(tiny.size(), 'z')); },
         "ggml-tiny.en.bin didn't match its checksum, so it was thrown away."},
        {"over the size limit", [&] { serve("ggml-tiny.en.bin", tiny + std::string(1025, 'x')); },
         "ggml-tiny.en.bin is bigger than expected."},
        {"not there", [&] { fs::remove(served / "ggml-tiny.en.bin"); }, "ggml-tiny.en.bin: HTTP 404 Not Found"},
        {"server down", [&] { server->end(); }, ""},
    };
    start_mode();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto reply = answer(download());
        ASSERT_EQ(reply.kind, platform::Reply::Kind::Error) << reply.body;
        if (c.error.empty())
            EXPECT_FALSE(reply.body.empty());
        else
            EXPECT_EQ(reply.body, c.error);
        EXPECT_FALSE(fs::exists(models / "ggml-tiny.en.bin"));
        EXPECT_FALSE(fs::exists(models / "ggml-tiny.en.part"));
        EXPECT_FALSE(fs::exists(models / "ggml-base.bin")) << "the command ends at the first failure";
        EXPECT_FALSE(mode->flags().downloading.load());
        // Puts the good file back so that the next case meets only its own fault.
        serve("ggml-tiny.en.bin", tiny);
    }
}

TEST_F(VoiceDownload, ASecondCallWhileOneRunsIsRefusedAndTheFirstGoesOn) {
    start_mode();
    serve("ggml-tiny.en.bin.hold", "");  // the first body stops after its first piece
    auto first = download();
    // The partial file shows that the first download is under way, so the second call is sure to
    // overlap it.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(models / "ggml-tiny.en.part"); }, 30s));
    auto second = answer(download());
    EXPECT_EQ(second.kind, platform::Reply::Kind::Error);
    EXPECT_EQ(second.body, "Already downloading.");
    auto status = answer(shell.invoke("settings", "voice_status", "{}"));
    EXPECT_EQ(nlohmann::json::parse(status.body)["downloading"], true);

    fs::remove(served / "ggml-tiny.en.bin.hold");
    auto reply = answer(std::move(first));
    EXPECT_EQ(reply.kind, platform::Reply::Kind::Json) << reply.body;
    EXPECT_EQ(test::read_text(models / "ggml-tiny.en.bin"), tiny);
    // One request in the log: the refused call never reached the server.
    EXPECT_EQ(fetches("ggml-tiny.en.bin"), 1);
}

}  // namespace
}  // namespace pimu::voice
