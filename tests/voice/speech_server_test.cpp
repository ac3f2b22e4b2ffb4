// The speech servers and the command-line fallback, driven against recording stand-ins of
// whisper-server and whisper-cli (tests/fixtures/cli) on PATH, and the bytes they are sent.
#include <csignal>
#include <fstream>
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/procs.hpp"
#include "core/sys.hpp"
#include "support/fake_cli.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "voice/server.hpp"
#include "voice/server_wire.hpp"
#include "voice/transcription.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pimu::voice::server {
namespace {

// Two lower-case digits per byte, so a failed comparison can be read. The loop variable must be
// unsigned: as a signed char, 0xff would be -1 and index before the table.
std::string hex(std::string_view bytes) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

TEST(SpeechWire, WavHeaderAndSamples) {
    // The values tell truncation from rounding: -0.5 gives -16383.5 and must become -16383, stored
    // low byte first as 01 c0, and 0.25 gives 8191.75 and must become 8191. 1.5 lies outside the
    // range and must come out as full scale.
    const float samples[] = {0.0F, 1.5F, -0.5F, -1.0F, 0.25F};
    std::string wav = wav_bytes(samples);
    ASSERT_EQ(wav.size(), 44U + 10U);
    EXPECT_EQ(hex(wav.substr(0, 44)),
              "52494646"          // RIFF
              "2e000000"          // 36 + 10
              "57415645666d7420"  // WAVEfmt
              "10000000"          // 16
              "0100"
              "0100"      // PCM, mono
              "803e0000"  // 16000
              "007d0000"  // 32000
              "0200"
              "1000"        // block align 2, 16 bits
              "64617461"    // data
              "0a000000");  // 10 bytes
    // Clamped, times 32767, truncated toward zero: 0, 32767, -16383, -32767, 8191.
    EXPECT_EQ(hex(wav.substr(44)),
              "0000"
              "ff7f"
              "01c0"
              "0180"
              "ff1f");
}

TEST(SpeechWire, PeakNormalisation) {
    struct Case {
        const char* name;
        float peak, expected_gain;
    };
    // The gain is 0.6 / peak, held between 1 and 400. A peak of 0.3 gives 2; 0.001 would give 600
    // and is held at 400; 0.9 would give about 0.67 and is raised to 1, so a loud clip is never
    // made quieter. At or below the silence limit the gain is 1, which also avoids dividing by
    // zero.
    const Case cases[] = {
        {"silence stays as it is", 0.0F, 1.0F},
        {"at the silence limit", 0.000001F, 1.0F},
        {"quiet clip, gain clamped at 400", 0.001F, 400.0F},
        {"loud clip keeps gain 1", 0.9F, 1.0F},
        {"middle clip reaches 0.6", 0.3F, 2.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The negative sample at half the peak shows that one gain is applied to the whole clip
        // and that signs are kept.
        std::vector<float> in = {c.peak, -c.peak / 2, 0.0F};
        auto out = peak_normalised(in);
        ASSERT_EQ(out.size(), 3U);
        EXPECT_FLOAT_EQ(out[0], c.peak * c.expected_gain);
        EXPECT_FLOAT_EQ(out[1], -c.peak / 2 * c.expected_gain);
    }
    // The product is clamped to -1..1.
    std::vector<float> spiky = {0.0025F, -0.001F};
    // 0.6 / 0.0025 is a gain of 240, below the limit of 400, so the peak lands on 0.6.
    EXPECT_FLOAT_EQ(peak_normalised(spiky)[0], 0.6F);
}

TEST(SpeechWire, RequestBytes) {
    std::string with_prompt = request_bytes(4321, "WAVDATA", "en", "Pimu, open");
    // The header names the boundary with four hyphens; each delimiter in the body puts two more in
    // front, which makes six, and the last one also ends in two. The parts are compared in this
    // fixed order.
    std::string body =
        "------pimu-voice-7f3a9c\r\n"
        "Content-Disposition: form-data; name=\"response_format\"\r\n\r\ntext\r\n"
        "------pimu-voice-7f3a9c\r\n"
        "Content-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n"
        "------pimu-voice-7f3a9c\r\n"
        "Content-Disposition: form-data; name=\"temperature\"\r\n\r\n0\r\n"
        "------pimu-voice-7f3a9c\r\n"
        "Content-Disposition: form-data; name=\"prompt\"\r\n\r\nPimu, open\r\n"
        "------pimu-voice-7f3a9c\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"u.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\nWAVDATA\r\n"
        "------pimu-voice-7f3a9c--\r\n";
    // Content-Length counts the body alone, from its first delimiter to the final CRLF.
    // Connection: close asks the server to end the connection after its reply.
    EXPECT_EQ(with_prompt,
              "POST /inference HTTP/1.1\r\n"
              "Host: 127.0.0.1:4321\r\n"
              "Content-Type: multipart/form-data; boundary=----pimu-voice-7f3a9c\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "Connection: close\r\n\r\n" +
                  body);
    // Without a prompt its whole part is left out, not sent empty. The language "auto" is sent as
    // it stands.
    std::string without = request_bytes(4321, "WAVDATA", "auto", std::nullopt);
    EXPECT_EQ(without.find("name=\"prompt\""), std::string::npos);
    EXPECT_NE(without.find("name=\"language\"\r\n\r\nauto\r\n"), std::string::npos);
}

TEST(SpeechWire, ParseReply) {
    struct Case {
        const char* name;
        std::string raw;
        // No value means the reply can't be used; an empty string means a valid reply with no
        // words in it. The caller relies on the difference: only the first leads to the command
        // line.
        std::optional<std::string> expected;
    };
    // Chunk sizes are hexadecimal, so " +A " announces ten bytes. A size of ff with only a few
    // bytes behind it refuses the reply, but a size line that breaks off keeps the chunks already
    // read. "http/1.1 200" is the shortest head accepted, and "HTTP/1.1 20" is one byte short. In
    // the last row the literals are split because C++ would otherwise read the c and d as more
    // digits of the \xff escape.
    const Case cases[] = {
        {"plain 200", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n  Hey Pimu, open Safari.\n",
         "Hey Pimu, open Safari."},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nhello", "hello"},
        {"head of exactly 12 bytes", "http/1.1 200\r\n\r\nhi", "hi"},
        {"two chunks joined",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nHello\r\n7\r\n, world\r\n0\r\n\r\n",
         "Hello, world"},
        {"chunk size in upper case, with plus and spaces",
         "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n +A \r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"chunked body cut off keeps what came", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3",
         "ab"},
        {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nab\r\n0\r\n\r\n",
         std::nullopt},
        {"lone sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\nab\r\n0\r\n\r\n", std::nullopt},
        {"empty size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nab\r\n", std::nullopt},
        {"chunk past the data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nff\r\nab\r\n", std::nullopt},
        {"status 500", "HTTP/1.1 500 Internal Server Error\r\n\r\nboom", std::nullopt},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nhello", std::nullopt},
        {"too short a head", "HTTP/1.1 20\r\n\r\nx", std::nullopt},
        {"empty body", "HTTP/1.1 200 OK\r\n\r\n \n", ""},
        {"invalid UTF-8 replaced",
         "HTTP/1.1 200 OK\r\n\r\nab\xff"
         "cd",
         "ab\xef\xbf\xbd"
         "cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_reply(c.raw), c.expected);
    }
}

TEST(SpeechWire, ArgumentLists) {
    // The order matters beyond this test: others read the language at index 9 and the audio
    // context at index 15.
    EXPECT_EQ(server_args("/m/ggml-tiny.en.bin", 5000, 4, "en", 520),
              (std::vector<std::string>{"-m", "/m/ggml-tiny.en.bin", "--host", "127.0.0.1", "--port", "5000", "-t", "4",
                                        "-l", "en", "-bs", "1", "-bo", "1", "-ac", "520", "-nt", "-nf"}));
    EXPECT_EQ(cli_args("/m/ggml-base.bin", "/t/u1-0.wav", "auto", 2, "Pimu, open", 256),
              (std::vector<std::string>{"-m", "/m/ggml-base.bin", "-f", "/t/u1-0.wav", "-nt", "-np", "-l", "auto", "-t",
                                        "2", "--prompt", "Pimu, open", "-bs", "1", "-bo", "1", "-ac", "256"}));
    // Without a prompt both the option and its value go, so what follows moves up by two places.
    // The WAV path stays at index 3 either way.
    EXPECT_EQ(cli_args("/m/b", "/t/w", "en", 3, std::nullopt, 300),
              (std::vector<std::string>{"-m", "/m/b", "-f", "/t/w", "-nt", "-np", "-l", "en", "-t", "3", "-bs", "1",
                                        "-bo", "1", "-ac", "300"}));
    EXPECT_EQ(cli_audio_context(2 * 16000), 256U);  // 100 + 64 is below the floor
    // 50 for each second of 16,000 samples, plus 64, held between 256 and 1500: ten seconds give
    // 500 + 64 = 564, and thirty would give 1564 and are held at 1500.
    EXPECT_EQ(cli_audio_context(10 * 16000), 564U);
    EXPECT_EQ(cli_audio_context(30 * 16000), 1500U);
    EXPECT_EQ(cli_audio_context(0), 256U);
    // The count depends on the machine, so only its bounds can be checked.
    auto t = threads();
    EXPECT_GE(t, 2U);
    EXPECT_LE(t, 4U);
}

TEST(CommandPrompt, KeepsItsBudget) {
    // Names already in the sentence or longer than 18 bytes stay out; the rest go shortest first,
    // equal lengths in the order found.
    std::string p = command_prompt({"Notes", "Safari", "Terminal", "Files", "A Very Long Application Name", "Maps"});
    EXPECT_EQ(p, std::string(prompt_base) + ", Maps, Notes, Files, Terminal.");
    // Pinned because the budget sums below start from 159; a change to the sentence has to change
    // them too.
    EXPECT_EQ(prompt_base.size(), 159U);
    EXPECT_EQ(command_prompt({}), std::string(prompt_base) + ".");

    // At most 30 names.
    std::vector<std::string> many;
    // All forty names have six bytes, so the sort by length must leave their order alone and the
    // first thirty, App100 to App129, are the ones kept.
    for (int k = 0; k < 40; ++k)
        many.push_back("App" + std::to_string(100 + k));
    auto thirty = command_prompt(many);
    // Each name brings one comma with it, so the commas beyond the sentence's own count the names.
    EXPECT_EQ(std::count(thirty.begin(), thirty.end(), ','),
              std::count(prompt_base.begin(), prompt_base.end(), ',') + 30);
    EXPECT_TRUE(thirty.ends_with("App129."));

    // Below 599 bytes: names of 18 bytes stop at the first that would reach it.
    std::vector<std::string> wide;
    for (int k = 0; k < 30; ++k)
        wide.push_back("Application " + std::to_string(100000 + k));  // 18 bytes
    // What must stay below 599 is the prompt so far plus the name (the ", " not counted): 159 + 20 k
    // + 18 < 599 lets 22 names in.
    auto budget = command_prompt(wide);
    // The last name let in has k = 21: 159 + 420 + 18 = 597. The next would make 617. Each name
    // adds 20 bytes with its separator, and the closing full stop brings the result to 600, since
    // the stop is not part of the check.
    EXPECT_EQ(budget.size(), 159U + 22 * 20 + 1);
    EXPECT_TRUE(budget.ends_with("Application 100021."));
}

TEST(CommandPrompt, ReadsDesktopEntries) {
    test::TempHome home;
    fs::path apps = home.path() / "apps";
    test::write_text(apps / "notes.desktop", "[Desktop Entry]\nType=Application\nName=Notes\nName[de]=Notizen\n");
    test::write_text(apps / "hidden.desktop", "[Desktop Entry]\nName=Hidden\nNoDisplay=true\n");
    // Name counts only inside [Desktop Entry]; the one in the action group before it must not be
    // taken. In the same way Name[de] in the first file does not replace Name.
    test::write_text(apps / "action.desktop", "[Desktop Action x]\nName=Action\n[Desktop Entry]\nName=Maps\n");
    test::write_text(apps / "readme.txt", "Name=Nothing\n");
    // A folder that doesn't exist is passed over without failing the others.
    auto names = application_names({apps, home.path() / "missing"});
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Maps", "Notes"}));
}

// The two stand-ins on PATH, with their records, and the data folder of a temporary HOME.
class Speech : public ::testing::Test {
protected:
    test::TempHome home;
    test::FakeCli cli{home, "whisper-cli", "whisper_cli.py"};
    test::FakeCli server_program{home, "whisper-server", "whisper_server.py"};
    // Only the wait for a server's start is changed; the other limits keep their defaults unless a
    // test sets them.
    Timing timing = [] {
        Timing t;
        t.start_wait = std::chrono::seconds(20);
        return t;
    }();
    fs::path models = home.data() / "voice";

    // Writes the tiny and base files only. A test that wants the large model adds its file itself,
    // so its absence can be tested too.
    void SetUp() override {
        fs::create_directories(models);
        for (auto file : {tiny_model.file, base_model.file})
            test::write_text(models / file, "model");
    }
    // Both programs write to the same starts.jsonl, so the records are filtered by name. They stay
    // in the order they were written, which lets tests index them.
    std::vector<json> starts(std::string_view program) const {
        std::vector<json> out;
        for (auto& r : cli.records("starts.jsonl"))
            if (r["program"] == program)
                out.push_back(r);
        return out;
    }
    std::string log() const { return test::read_text(home.data() / "pimu.log"); }
};

bool alive(pid_t pid) {
    // A zombie still answers kill(pid, 0); /proc says whether it still runs.
    std::string stat = test::read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    // Nothing to read means the process is gone and has been reaped.
    if (stat.empty())
        return false;
    // The command name stands in parentheses and may itself hold spaces or a ")", so the last one
    // is searched for. The state letter comes two places after it: in "42 (a) b) Z 1" that is the
    // Z.
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST_F(Speech, FindsTheEngine) {
    EXPECT_EQ(find_engine(models), cli.program());
    // Put into the engine folder (in any ASCII case, up to four levels down), it comes first.
    fs::path nested = models / "engine/a/b/c/Whisper-CLI";
    test::write_text(nested, "#!/bin/sh\n");
    EXPECT_EQ(find_engine(models), nested);
    // With this copy gone, only the one a level deeper and the program on PATH are left to be
    // found.
    fs::remove(nested);
    test::write_text(models / "engine/a/b/c/d/whisper-cli", "#!/bin/sh\n");
    EXPECT_EQ(find_engine(models), cli.program()) << "five levels down is too deep";
    fs::remove(cli.program());
    // The copy five levels down still exists here and is still not taken.
    EXPECT_EQ(find_engine(models), std::nullopt);
}

TEST_F(Speech, StartsAServerTranscribesAndStops) {
    // The spaces around the text must be gone from the transcript.
    server_program.scenario({{"ggml-tiny.en.bin", {{"mode", "text"}, {"text", "  Hey Pimu, open Safari. "}}}});
    Servers servers(home.data(), timing);
    // Returns only when the server is ready or has failed, which is why the port can be asked for
    // on the next line.
    servers.start_one(tiny_model.file, models / tiny_model.file, "en", 520);
    auto port = servers.port_for(tiny_model.file);
    ASSERT_TRUE(port.has_value()) << log();
    // Ports are kept per model file: a running tiny server doesn't stand in for the base model.
    EXPECT_EQ(servers.port_for(base_model.file), std::nullopt);

    auto started = starts("whisper-server");
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0]["args"].get<std::vector<std::string>>(),
              server_args(models / tiny_model.file, *port, threads(), "en", 520));
    EXPECT_EQ(started[0]["cwd"], server_program.bin().string());
    auto pid = started[0]["pid"].get<pid_t>();
    EXPECT_EQ(test::read_text(servers.pid_file()), std::to_string(pid) + "\n");
    EXPECT_NE(log().find("voice: ggml-tiny.en.bin loaded in "), std::string::npos);

    // Starting it again does nothing.
    servers.start_one(tiny_model.file, models / tiny_model.file, "en", 520);
    EXPECT_EQ(starts("whisper-server").size(), 1U);

    // One second of sound at 16,000 samples per second, which the server must see as 16,000
    // frames.
    std::vector<float> clip(16000, 0.0F);
    clip[100] = 0.3F;
    EXPECT_EQ(servers.transcribe(clip, tiny_model.file, "en", "Pimu, open"), "Hey Pimu, open Safari.");
    auto requests = cli.records("requests.jsonl");
    ASSERT_EQ(requests.size(), 1U);
    const auto& r = requests[0];
    EXPECT_EQ(r["request_line"], "POST /inference HTTP/1.1");
    EXPECT_EQ(r["headers"]["host"], "127.0.0.1:" + std::to_string(*port));
    // The file comes last, after the fields that say how to treat it.
    EXPECT_EQ(r["order"], json({"response_format", "language", "temperature", "prompt", "file"}));
    EXPECT_EQ(r["fields"]["response_format"], "text");
    EXPECT_EQ(r["fields"]["language"], "en");
    EXPECT_EQ(r["fields"]["temperature"], "0");
    EXPECT_EQ(r["fields"]["prompt"], "Pimu, open");
    EXPECT_EQ(r["fields"]["file"], json({{"filename", "u.wav"}, {"type", "audio/wav"}}));
    EXPECT_EQ(r["fields"]["wav"], json({{"channels", 1}, {"rate", 16000}, {"width", 2}, {"frames", 16000}}));
    EXPECT_TRUE(starts("whisper-cli").empty()) << "the server answered: no fallback";

    servers.stop_all();
    // Checked with no wait, so stop_all() must return only after the process has ended.
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(servers.pid_file()));
    EXPECT_EQ(servers.port_for(tiny_model.file), std::nullopt);
}

TEST_F(Speech, ServerAnswersDecideTheFallback) {
    struct Case {
        const char* name;
        json scenario;
        std::optional<std::string> expected;
        bool fallback;
    };
    // The last two rows draw the line: a failed status sends the clip to the command line, but an
    // empty answer counts as an answer, and the result is then no transcript.
    const Case cases[] = {
        {"chunked answer joined", {{"mode", "chunked"}, {"chunks", {"open ", "the door"}}}, "open the door", false},
        {"status 500 falls back", {{"mode", "status"}, {"status", 500}}, "from the cli", true},
        {"empty body: nothing, no fallback", {{"mode", "empty"}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed for each row, so that the count of whisper-cli runs starts from zero.
        fs::remove(cli.dir() / "starts.jsonl");
        server_program.scenario({{"ggml-base.bin", c.scenario}, {"cli", {{"text", " from the cli \n"}}}});
        Servers servers(home.data(), timing);
        servers.start_one(base_model.file, models / base_model.file, "auto", 1000);
        ASSERT_TRUE(servers.port_for(base_model.file));
        std::vector<float> clip(8000, 0.1F);
        EXPECT_EQ(servers.transcribe(clip, base_model.file, "auto", std::nullopt), c.expected);
        EXPECT_EQ(starts("whisper-cli").size(), c.fallback ? 1U : 0U);
    }
}

TEST_F(Speech, AServerThatDiesIsReplacedByTheCommandLine) {
    // The server ends instead of serving, so start_one() has to notice that and give up without
    // leaving a port behind.
    server_program.scenario({{"ggml-base.bin", {{"mode", "exit"}}}, {"cli", {{"text", "open safari"}}}});
    Servers servers(home.data(), timing);
    servers.start_one(base_model.file, models / base_model.file, "auto", 1000);
    EXPECT_EQ(servers.port_for(base_model.file), std::nullopt);
    EXPECT_NE(log().find("voice: ggml-base.bin server didn't start"), std::string::npos);
    // Its line stays in the pid file.
    auto pid = starts("whisper-server").at(0)["pid"].get<pid_t>();
    EXPECT_EQ(test::read_text(servers.pid_file()), std::to_string(pid) + "\n");

    // Two seconds give an audio context of 100 + 64 = 164, which is raised to the floor of 256
    // expected in the arguments below.
    std::vector<float> two_seconds(32000, 0.05F);
    EXPECT_EQ(servers.transcribe(two_seconds, base_model.file, "auto", "Pimu, open"), "open safari");
    auto runs = starts("whisper-cli");
    ASSERT_EQ(runs.size(), 1U);
    auto args = runs[0]["args"].get<std::vector<std::string>>();
    // Index 3 is the value of -f, after -m and its path.
    fs::path wav = args.at(3);
    EXPECT_EQ(wav.parent_path(), models / "tmp");
    // The process id keeps two running instances apart, and the number after it counts this
    // object's files from 0.
    EXPECT_EQ(wav.filename().string(), "u" + std::to_string(::getpid()) + "-0.wav");
    EXPECT_EQ(args, cli_args(models / base_model.file, wav, "auto", threads(), "Pimu, open", 256));
    EXPECT_EQ(runs[0]["cwd"], cli.bin().string());
    EXPECT_EQ(runs[0]["wav"], json({{"channels", 1}, {"rate", 16000}, {"width", 2}, {"frames", 32000}}));
    EXPECT_FALSE(fs::exists(wav)) << "the WAV is deleted after the run";
    // Only the owner may enter the folder, because recorded speech lies there while the program
    // runs.
    EXPECT_EQ(fs::status(models / "tmp").permissions() & fs::perms::all, fs::perms::owner_all);

    // A run that prints nothing answers nothing; the next file gets the next number.
    server_program.scenario({{"cli", {{"text", ""}, {"exit", 3}}}});
    EXPECT_EQ(servers.transcribe(two_seconds, base_model.file, "auto", std::nullopt), std::nullopt);
    EXPECT_TRUE(starts("whisper-cli").at(1)["args"][3].get<std::string>().ends_with("-1.wav"));
}

// Another local account may bind the port between its choice and the server's start. Its listener
// must never pass for the server: it would hear every utterance and answer with its own text.
TEST_F(Speech, AListenerThatIsNotTheServersIsNeverAsked) {
    // In this mode the server starts and records its arguments but binds only once the file
    // bind-now appears, which gives the test time to take the port first.
    server_program.scenario(
        {{"ggml-tiny.en.bin", {{"mode", "late"}, {"text", "from the server"}}}, {"cli", {{"text", "from the cli"}}}});
    timing.request_read = std::chrono::seconds(2);  // an impostor that never answers fails fast
    Servers servers(home.data(), timing);
    // start_one() blocks until the server is up or has failed, so it runs on its own thread while
    // this one takes the port.
    auto starting = std::async(std::launch::async,
                               [&] { servers.start_one(tiny_model.file, models / tiny_model.file, "en", 520); });
    // The record of the start proves that the port has been chosen and handed over; before that
    // there is nothing to read it from.
    ASSERT_TRUE(test::wait_until([&] { return starts("whisper-server").size() == 1; }, std::chrono::seconds(60)));
    auto args = starts("whisper-server")[0]["args"].get<std::vector<std::string>>();
    auto port = static_cast<std::uint16_t>(std::stoi(*(std::find(args.begin(), args.end(), "--port") + 1)));

    // The impostor listens first; only then does the server try to bind.
    sys::UniqueFd impostor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int on = 1;
    // Lets the bind succeed even if earlier connections on this port are still in TIME_WAIT.
    ASSERT_EQ(::setsockopt(impostor.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::bind(impostor.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(impostor.get(), 64), 0);
    // Must come after listen(): only then is the port surely taken when the server tries to bind
    // it.
    test::write_text(server_program.dir() / "bind-now", "");
    ASSERT_EQ(starting.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    EXPECT_EQ(servers.port_for(tiny_model.file), std::nullopt);
    EXPECT_NE(log().find("voice: ggml-tiny.en.bin server didn't start"), std::string::npos);
    std::vector<float> clip(16000, 0.1F);
    // With no port recorded, the clip goes straight to the command line and the listener isn't
    // contacted for it.
    EXPECT_EQ(servers.transcribe(clip, tiny_model.file, "en", std::nullopt), "from the cli");

    // Whatever reached the impostor's door, nothing was said through it.
    std::string heard;
    // The kernel completes connections into the listen queue without an accept(), so anything that
    // connected earlier, and any bytes it sent, is still waiting here. Both sockets are
    // non-blocking, so the loops end when nothing is left instead of hanging.
    for (;;) {
        sys::UniqueFd peer(::accept4(impostor.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!peer)
            break;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(peer.get(), buffer, sizeof buffer, 0)) > 0;)
            heard.append(buffer, static_cast<std::size_t>(n));
    }
    // A bare connection would be allowed; a single byte sent would fail the test.
    EXPECT_EQ(heard, "");
}

TEST_F(Speech, NoEngineNoTranscript) {
    // whisper-server is still on PATH, yet without whisper-cli no engine is found and no server is
    // started either.
    fs::remove(cli.program());
    Servers servers(home.data(), timing);
    servers.start_one(tiny_model.file, models / tiny_model.file, "en", 520);
    EXPECT_TRUE(starts("whisper-server").empty());
    std::vector<float> clip(1600, 0.1F);
    EXPECT_EQ(servers.transcribe(clip, tiny_model.file, "en", std::nullopt), std::nullopt);
}

TEST_F(Speech, LeftoversOfAnEarlierRunAreEnded) {
    // A server left running by an earlier run, and a process that reused another listed pid.
    server_program.scenario({{"ggml-old.bin", {{"mode", "mute"}}}});
    auto leftover = procs::Child::start(
        {server_program.program().string(), {"-m", "x/ggml-old.bin", "--host", "127.0.0.1", "--port", "1"}, {}, {}},
        {});
    auto bystander = procs::Child::start({"sleep", {"600"}, {}, {}}, {});
    ASSERT_TRUE(leftover && bystander);
    // A new child may carry another name until its program has been loaded. The pid file is
    // written only after the kernel reports the final name, so the leftover can be recognised. The
    // name has 14 characters and fits the 15 that comm holds.
    ASSERT_TRUE(test::wait_until([&] {
        return test::read_text(fs::path("/proc") / std::to_string((*leftover)->pid()) / "comm") == "whisper-server\n";
    }));
    fs::create_directories(home.data());
    // The list mixes a word, a living pid of another program, the leftover's pid with spaces and a
    // plus sign, a blank line and a number too large for a pid. The bad lines must be skipped
    // without stopping the reading, for the wanted pid comes after the first of them.
    test::write_text(home.data() / "whisper-servers.pid", "garbage\n" + std::to_string((*bystander)->pid()) + "\n +" +
                                                              std::to_string((*leftover)->pid()) +
                                                              " \n\n99999999999\n");
    Servers servers(home.data(), timing);
    servers.reap_leftovers();
    EXPECT_TRUE(test::wait_until([&] { return (*leftover)->has_exited(); }));
    EXPECT_FALSE((*bystander)->has_exited()) << "a reused pid is spared";
    EXPECT_FALSE(fs::exists(home.data() / "whisper-servers.pid"));
    EXPECT_NE(log().find("voice: ended a speech server left by an earlier run"), std::string::npos);

    // Once per process: a pid file written later is left for the next run.
    test::write_text(home.data() / "whisper-servers.pid", std::to_string((*bystander)->pid()) + "\n");
    servers.reap_leftovers();
    EXPECT_TRUE(fs::exists(home.data() / "whisper-servers.pid"));
}

TEST_F(Speech, StartAllStartsEachModelAndHonoursStop) {
    Servers servers(home.data(), timing);
    std::atomic<bool> stop{false};
    // The models start one after another, tiny before base, so the second record below belongs to
    // the base model.
    servers.start_all(stop);
    EXPECT_TRUE(servers.port_for(tiny_model.file));
    EXPECT_TRUE(servers.port_for(base_model.file));
    EXPECT_FALSE(servers.port_for(large_model.file)) << "no file, no server";
    auto started = starts("whisper-server");
    ASSERT_EQ(started.size(), 2U);
    // Index 9 is the value of -l and index 15 that of -ac, as server_args() lays them out.
    EXPECT_EQ(started[1]["args"][9], "auto");
    EXPECT_EQ(started[1]["args"][15], "1000");
    servers.stop_all();

    test::write_text(models / large_model.file, "model");
    stop = true;
    Servers stopping(home.data(), timing);
    stopping.start_all(stop);
    // Two records from the first object and three from this one. Even with stop set beforehand
    // each model was started, and the fifth record is the large one.
    EXPECT_EQ(starts("whisper-server").size(), 5U);
    EXPECT_EQ(starts("whisper-server")[4]["args"][15], "768");
    EXPECT_FALSE(stopping.port_for(tiny_model.file)) << "stop was set: all ended again";
    // Covers the first two servers as well, which stop_all() ended above.
    for (const auto& s : starts("whisper-server"))
        EXPECT_FALSE(alive(s["pid"].get<pid_t>()));
}

TEST_F(Speech, RequestsTryTheModelsFromTheLargestDown) {
    const std::string prompt = command_prompt({"Notes"});
    test::write_text(models / large_model.file, "model");
    // The large model reads the prompt back; the base model hears the request.
    server_program.scenario({{large_model.file, {{"mode", "echo_prompt"}}},
                             {base_model.file, {{"mode", "text"}, {"text", "(music) Open Notes."}}},
                             {tiny_model.file, {{"mode", "text"}, {"text", "tiny"}}}});
    Servers servers(home.data(), timing);
    std::atomic<bool> stop{false};
    servers.start_all(stop);
    std::vector<float> clip(16000, 0.1F);
    // The remark in brackets is dropped, and "en-GB" is shortened to "en" for the request.
    EXPECT_EQ(transcribe_command(servers, clip, "en-GB", prompt), "Open Notes.");
    auto requests = cli.records("requests.jsonl");
    // The large model's answer was turned down as a copy of the prompt and the base model's was
    // taken, so the tiny one was not asked.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0]["model"], large_model.file);
    EXPECT_EQ(requests[0]["fields"]["language"], "en");
    EXPECT_EQ(requests[0]["fields"]["prompt"], prompt);
    EXPECT_EQ(requests[1]["model"], base_model.file);
    // The words are counted after the remark is removed: "Open Notes." makes two.
    EXPECT_NE(log().find("voice: heard 2 words (ggml-base.bin, "), std::string::npos);

    // Without the large file: base first; an answer of fewer than five words is taken even when
    // the prompt holds it; the language is "auto" for other interfaces.
    servers.stop_all();
    fs::remove(models / large_model.file);
    // The old requests would otherwise be counted with the new one.
    fs::remove(cli.dir() / "requests.jsonl");
    server_program.scenario({{base_model.file, {{"mode", "text"}, {"text", "Play, pause"}}}});
    Servers again(home.data(), timing);
    again.start_all(stop);
    EXPECT_EQ(transcribe_command(again, clip, "de", prompt), "Play, pause");
    requests = cli.records("requests.jsonl");
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0]["model"], base_model.file);
    EXPECT_EQ(requests[0]["fields"]["language"], "auto");

    // Every model hears only the prompt or nothing: the empty text.
    server_program.scenario({{"cli", {{"text", ""}}}});
    Servers none(home.data(), timing);
    // No server was started for this object, so the clip goes to the command line, which prints
    // nothing. The result is then an empty string, not a missing value.
    EXPECT_EQ(transcribe_command(none, clip, "en", prompt), "");
}

}  // namespace
}  // namespace pimu::voice::server
