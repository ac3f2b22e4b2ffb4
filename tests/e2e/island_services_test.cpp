// The island's service cards, weekly recap and wardrobe in the real program under Xvfb with
// openbox. Every outside service is asked at one loopback stand-in (the program's
// --services-address option), keys are kept by GNOME Keyring on the test's own session bus, and the
// island's sounds are heard on the null sink of a PulseAudio server of the test's own. Every sound
// is replaced by silence through the data folder's "sounds" folder, except "error" (a 660 Hz tone)
// and "finish" (a 1320 Hz tone), so that a tone recorded from the sink's monitor tells which of the
// two the page played. What the island shows is read from its pixels (the red of a failure, the
// pink of the bunny ears) and from the files the program writes, what a field holds from the page's
// copy of it in the X clipboard (read back with xclip); buttons are clicked where the same page puts
// them in Chromium. The pollers' clock runs ten times as fast as real time
// (PIMU_POLL_CLOCK_RATE), so that their periods, told below as the pollers' own, pass in a tenth of
// the time. Screenshots go to build/screenshots/ (services-*.png).
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/island_screen.hpp"
#include "e2e/keyring_desktop.hpp"
#include "e2e/page_layout.hpp"
#include "e2e/tray_menu.hpp"
#include "support/keyring_daemon.hpp"
#include "support/program.hpp"
#include "support/pulse_server.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::test::frame_of;
using pimu::test::Program;
using pimu::test::read_text;
using pimu::test::run_tool;
using pimu::test::wait_until;
using pimu::test::write_text;

namespace {

const fs::path program_path = fs::path(pimu::test::binary_dir()) / "pimu";
// The built-in sounds as the build generates them: their names are the names a page plays.
const fs::path built_sounds = fs::path(pimu::test::binary_dir()) / "generated" / "site" / "sounds";

constexpr int sample_rate = 48'000;
constexpr double error_tone = 660, finish_tone = 1320;
// How long each test tone plays: longer than a busy machine holds the web process off the processor.
// WebKit's audio output keeps 100 ms of audio in the sound server and writes every block at its own
// place in the stream; a block handed over after the server has played silence in its place is
// dropped. At a load of 40-60 such stalls cut 0.1-1.9 s out of 3 s tones, and one of 0.75 s took a
// 0.6 s tone whole.
constexpr auto tone_seconds = "3";

// The strength of one frequency in a block of samples (Goertzel's filter), as an amplitude of full
// scale.
double tone_level(const std::int16_t* samples, std::size_t n, double frequency) {
    const double w = 2 * std::numbers::pi * frequency / sample_rate, coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = samples[i] / 32768.0 + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2)) * 2 / static_cast<double>(n);
}

// What a raw recording (16-bit mono) holds: the loudest level each test tone reaches in any block,
// and its loudest sample (0 when nothing at all was played into it), as amplitudes of full scale.
struct Heard {
    double error = 0, finish = 0, peak = 0;
};
Heard heard_in(const fs::path& raw) {
    const std::string bytes = read_text(raw);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    constexpr std::size_t block = 4800;  // 0.1 s, a whole number of periods of both tones
    Heard heard;
    for (const auto sample : samples)
        heard.peak = std::max(heard.peak, std::abs(sample / 32768.0));
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        heard.error = std::max(heard.error, tone_level(samples.data() + at, block, error_tone));
        heard.finish = std::max(heard.finish, tone_level(samples.data() + at, block, finish_tone));
    }
    return heard;
}

// How many pixels of a part of the island's picture (8-bit RGB, as `rgb_of` takes it) are of a kind.
struct Rgb {
    int r = 0, g = 0, b = 0;
};
using PixelKind = bool (*)(Rgb);
std::string rgb_of(const std::string& window) {
    return run_tool({"import", "-window", window, "-depth", "8", "rgb:-"});
}
std::size_t pixels_in(const std::string& rgb, const pimu::test::Frame& area, PixelKind kind) {
    const auto width = static_cast<std::size_t>(pimu::test::island_page_width);
    std::size_t n = 0;
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3;
            if (i + 2 < rgb.size())
                n += kind({static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                           static_cast<unsigned char>(rgb[i + 2])});
        }
    return n;
}
std::size_t pixels_of(const std::string& window, const pimu::test::Frame& area, PixelKind kind) {
    return pixels_in(rgb_of(window), area, kind);
}

// Parts of the open island, in page pixels: the pet, the card of the pill in front, the card that
// lists the other pills, and the gap between the two.
const pimu::test::Frame island_pet{40, 40, 130, 130}, front_card{170, 42, 300, 110}, side_card{480, 42, 186, 110},
    cards_gap{472, 50, 6, 90};

// The red of a failure on the island (#F4505E: an error badge, a failing CI state), give or take a
// little for the compositor's blending.
bool failure_red(Rgb p) {
    return std::abs(p.r - 0xF4) <= 6 && std::abs(p.g - 0x50) <= 6 && std::abs(p.b - 0x5E) <= 6;
}
// The amber of a check still running (#F5A524).
bool running_amber(Rgb p) {
    return std::abs(p.r - 0xF5) <= 6 && std::abs(p.g - 0xA5) <= 6 && std::abs(p.b - 0x24) <= 6;
}
// Anything the page draws on the island's black: a card's ground, text, a pill.
bool drawn(Rgb p) {
    return p.r + p.g + p.b > 45;
}
// The pink inside the bunny ears as the island draws them (about #FBBCBC), which the plain pet's
// white and shading do not reach.
bool bunny_pink(Rgb p) {
    return p.r >= 240 && p.g >= 150 && p.g <= 215 && std::abs(p.g - p.b) <= 8 && p.r - p.g >= 35;
}

void screenshot(const std::string& window, const std::string& name) {
    auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
    fs::create_directories(dir);
    run_tool({"import", "-window", window, (dir / ("services-" + name + ".png")).string()});
}

// A time zone in which it is now a Monday between 8:00 and 22:59, and that Monday as "YYYY-MM-DD";
// none on the days no zone reaches. Only the tz database's whole-hour zones (Etc/GMT-14 is UTC+14,
// Etc/GMT+12 UTC-12): the page's JavaScript clock reads a POSIX zone beyond them ("TST+15") as UTC.
struct MondayZone {
    std::string tz, monday;
    int hours = 0;  // east of Greenwich
};
std::optional<MondayZone> monday_zone(std::time_t now) {
    for (int hours = 14; hours >= -12; --hours) {
        const std::time_t local = now + static_cast<std::time_t>(hours) * 3600;
        std::tm t{};
        ::gmtime_r(&local, &t);
        if (t.tm_wday != 1 || t.tm_hour < 8 || t.tm_hour > 22)
            continue;
        const auto sign = hours > 0 ? "-" : "+";  // the database counts west of Greenwich as positive
        char day[11];
        std::strftime(day, sizeof day, "%Y-%m-%d", &t);
        return MondayZone{hours == 0 ? "Etc/GMT" : "Etc/GMT" + std::string(sign) + std::to_string(std::abs(hours)), day,
                          hours};
    }
    return std::nullopt;
}

}  // namespace

class IslandServices : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto tool = pimu::test::KeyringDesktop::missing_tool(
                {"gdbus", "node", "pulseaudio", "pactl", "parecord", "sox", "identify", "convert", "xclip"});
            !tool.empty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        if (!fs::exists("/usr/bin/chromium"))
            GTEST_SKIP() << "Debian's chromium is not installed (it lays the pages out)";
        ASSERT_TRUE(fs::is_directory(built_sounds)) << built_sounds;
        // The page layouts come from this build's pages.
        ::setenv("PIMU_ASSET_SERVER", (fs::path(pimu::test::binary_dir()) / "tests" / "pimu_asset_server").c_str(), 1);
        ::setenv("PIMU_WEB_OUT", (fs::path(pimu::test::binary_dir()) / "generated").c_str(), 1);
        desktop.emplace();
        ASSERT_EQ(desktop->error(), "");
        sound_server.emplace(home().path() / "pulse");
        ASSERT_NO_FATAL_FAILURE(replace_sounds());
    }

    void TearDown() override {
        recorder.reset();
        speaker_events.reset();
        program.reset();
        sound_server.reset();
        desktop.reset();
    }

    // The user's own sounds: silence for every name but the two test tones.
    void replace_sounds() {
        const fs::path folder = home().data() / "sounds";
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(built_sounds)) {
            const auto name = entry.path().stem().string();
            std::vector<std::string> argv{"sox",        "-n",  "-r", std::to_string(sample_rate),         "-c",
                                          "1",          "-b",  "16", (folder / (name + ".wav")).string(), "synth",
                                          tone_seconds, "sine"};
            if (name == "error")
                argv.push_back(std::to_string(static_cast<int>(error_tone)));
            else if (name == "finish")
                argv.push_back(std::to_string(static_cast<int>(finish_tone)));
            else
                argv = {"sox", "-n", "-r", std::to_string(sample_rate),         "-c",
                        "1",   "-b", "16", (folder / (name + ".wav")).string(), "trim",
                        "0",   "0.2"};
            int status = -1;
            run_tool(argv, &status);
            ASSERT_EQ(status, 0) << name;
        }
        ASSERT_TRUE(fs::exists(folder / "error.wav"));
        ASSERT_TRUE(fs::exists(folder / "finish.wav"));
    }

    // The program with these settings and these keys (moved into the keyring at start), every
    // service asked at the stand-in; its island's window id once shown.
    void start_program(const Json& settings, const Json& keys,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
        write_text(home().data() / "settings.json", settings.dump());
        write_text(home().data() / "secrets.json", keys.dump());
        ::chmod((home().data() / "secrets.json").c_str(), 0600);
        launch(std::move(env));
    }
    // The program started again on what the data folder holds.
    void launch(std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("PIMU_POLL_CLOCK_RATE", "10");
        program.emplace(std::vector<std::string>{program_path.string(), "--services-address=" + service.base()},
                        Program::Options{.output = home().path() / "pimu.out", .env = std::move(env)});
        island = pimu::test::visible_window("^Pimu$", 120s);
        ASSERT_FALSE(island.empty()) << read_text(home().path() / "pimu.out") << log();
    }

    // Records the null sink's monitor from now on, as raw 16-bit mono, and notes every stream that
    // comes to or leaves the sound server meanwhile (what a failure to hear a sound tells of).
    void start_recording() {
        speaker_events.emplace(std::vector<std::string>{"stdbuf", "-oL", "pactl", "subscribe"},
                               home().path() / "speaker-events.log");
        recording_began = std::chrono::steady_clock::now();
        recorder.emplace(std::vector<std::string>{"parecord", "--device=speakers.monitor", "--raw", "--format=s16le",
                                                  "--channels=1", "--rate=" + std::to_string(sample_rate),
                                                  "--latency-msec=20", recording().string()},
                         home().path() / "parecord.log");
        ASSERT_TRUE(wait_until([] { return !run_tool({"pactl", "list", "short", "source-outputs"}).empty(); }, 30s));
    }

    // What the sound server saw since the recording began: how much the recorder wrote in how long,
    // whether it still runs, and how many streams played into the server meanwhile. A sound that
    // was not heard then shows whether no output was opened for it, an output played nothing, or
    // the recording stopped.
    std::string hearing() {
        std::error_code ec;
        const auto bytes = fs::file_size(recording(), ec);
        const auto recorded = ec ? 0.0 : static_cast<double>(bytes) / (sample_rate * sizeof(std::int16_t));
        const auto since = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording_began).count();
        std::size_t opened = 0, closed = 0;
        const std::string events = read_text(home().path() / "speaker-events.log");
        for (std::size_t at = 0; (at = events.find("on sink-input", at)) != std::string::npos; ++at) {
            const auto line = events.rfind('\n', at) + 1;
            opened += events.compare(line, 12, "Event 'new' ") == 0;
            closed += events.compare(line, 15, "Event 'remove' ") == 0;
        }
        int status = -1;
        run_tool({"pactl", "info"}, &status);
        const auto said = read_text(home().path() / "parecord.log");
        return "the recorder wrote " + std::to_string(recorded) + " s of sound in " + std::to_string(since) +
               " s (its loudest sample at " + std::to_string(heard_in(recording()).peak) + " of full scale) and " +
               (recorder && recorder->running() ? "still records" : "has ended") +
               (said.empty() ? "" : " (parecord: " + said + ")") + "; the sound server " +
               (status == 0 ? "answers" : "does not answer") +
               "; streams played into it since: " + std::to_string(opened) + " began, " + std::to_string(closed) +
               " ended\n";
    }

    // Waits for the tone of "error" in the recording, then for two more seconds of recorded sound
    // (counted in samples, not in time, which a busy machine stretches): the whole sound, and
    // whatever plays right after it, weighed once it has played out rather than as it begins.
    Heard await_error_sound() {
        Heard heard;
        if (!wait_until([&] { return (heard = heard_in(recording())).error > 0.002; }, 150s))
            return heard;
        const auto heard_at = fs::file_size(recording());
        const auto after = heard_at + 2u * sample_rate * sizeof(std::int16_t);
        std::error_code ec;
        (void)wait_until([&] { return fs::file_size(recording(), ec) >= after; }, 60s);
        return heard_in(recording());
    }

    // The window's picture, and the same once two in a row agree (the page has drawn what it had to).
    static std::string picture(const std::string& window) { return run_tool({"import", "-window", window, "rgb:-"}); }
    static std::string settled(const std::string& window) {
        std::string last = picture(window), now;
        wait_until([&] { return (now = picture(window)) == last || ((last = now), false); }, 30s);
        return now;
    }

    // Whether the island is open on its two cards (the window has its open size in the short form
    // too, a row of small pets, and while it greets on one wide card): both cards drawn, the gap
    // between them not, in one picture. Parts read from pictures taken one after the other can
    // each be true of a different moment: the greeting's wide card in the cards' places, then the
    // bare gap once it has folded to its bar.
    [[nodiscard]] bool cards_drawn() const {
        auto half = [](const pimu::test::Frame& f) { return static_cast<std::size_t>(f.width * f.height) / 2; };
        if (frame_of(island) != pimu::test::open_island)
            return false;
        const auto rgb = rgb_of(island);
        return pixels_in(rgb, front_card, drawn) > half(front_card) &&
               pixels_in(rgb, side_card, drawn) > half(side_card) && pixels_in(rgb, cards_gap, drawn) == 0;
    }

    // Opens the island as a user does, unless its cards are drawn: the pointer goes below it and
    // then comes to rest on its strip. The page hears of the pointer from the program's cursor poll,
    // which may miss a short stay: the pointer stays below until the pet has turned to it (the
    // picture changed), and the whole goes again until the cards are drawn. Then counts the pixels
    // of the kind in one part of the island. The pointer stays on the island, which stays open.
    std::size_t in_open_island(const std::string& shot, const pimu::test::Frame& area, PixelKind kind) {
        EXPECT_TRUE(wait_until(
            [&] {
                // Open already: the pointer comes onto its strip, or the island would fold under the
                // clicks that follow. (At the start it greets on one wide card instead, and a pointer
                // brought onto it then keeps it greeting for up to 10 s before it folds to its bar
                // under that pointer, which must leave and come back to open it.)
                if (cards_drawn()) {
                    run_tool({"xdotool", "mousemove", "960", "3"});
                    return wait_until([&] { return cards_drawn(); }, 10s);
                }
                const auto before = picture(island);
                run_tool({"xdotool", "mousemove", "960", "300"});
                (void)wait_until([&] { return picture(island) != before; }, 10s);
                run_tool({"xdotool", "mousemove", "960", "3"});
                return wait_until([&] { return cards_drawn(); }, 10s);
            },
            120s))
            << "the island did not open its cards: " << frame_of(island);
        settled(island);
        screenshot(island, shot);
        return pixels_of(island, area, kind);
    }

    // The pointer leaves the island, which folds to its strip and covers no other window.
    void fold_island() {
        run_tool({"xdotool", "mousemove", "960", "900"});
        EXPECT_TRUE(wait_until([&] { return frame_of(island) == pimu::test::folded_island; }, 120s))
            << frame_of(island);
    }

    [[nodiscard]] std::size_t asked(std::string_view target) const {
        std::size_t n = 0;
        for (const auto& t : service.targets())
            n += t == target;
        return n;
    }
    // The log, the settings and what the stand-in was asked, for a failure's message.
    [[nodiscard]] std::string log() const {
        std::string asked;
        for (const auto& t : service.targets())
            asked += "  " + t + "\n";
        return read_text(home().data() / "pimu.log") + "\nsettings: " + read_text(home().data() / "settings.json") +
               "\nasked:\n" + asked;
    }

    [[nodiscard]] const pimu::test::TempHome& home() const { return desktop->home(); }
    [[nodiscard]] fs::path recording() const { return home().path() / "heard.raw"; }

    pimu::test::ServiceStandIn service;
    std::optional<pimu::test::KeyringDesktop> desktop;
    std::optional<pimu::test::PulseServer> sound_server;
    std::optional<Program> program, recorder, speaker_events;
    std::chrono::steady_clock::time_point recording_began;
    std::string island;
};

TEST_F(IslandServices, ANewFailedDeploymentShowsItsErrorAndAKeyRemovedInSettingsStopsItsPoller) {
    constexpr std::string_view deployments = "/v6/deployments?limit=5",
                               executions = "/api/v1/executions?limit=1&includeData=false";
    service.script(std::string(deployments), 200, R"({"deployments":[{"uid":"d1","name":"web","state":"READY"}]})");
    // n8n asks every 15 s (and finds nothing new): the clock against which Vercel's silence is told.
    service.script(std::string(executions), 200, R"({"data":[]})");
    ASSERT_NO_FATAL_FAILURE(
        start_program(Json{{"activeIntegrations", Json::array({"integration_vercel", "integration_n8n"})}},
                      Json{{"vercel-token", "vc-token"}, {"n8n-api-key", "n8n-key"}, {"n8n-url", service.base()}}));

    // Where the settings page's search and the Vercel token's Save are once the search finds it.
    const Json answers{
        {"boot", {{"ok", {{"settings", {{"activeIntegrations", {"integration_vercel"}}}}, {"version", "1.0.0"}}}}},
        {"secret_store", {{"ok", "keyring"}}},
        {"secret_present", {{"ok", true}}}};
    const Json steps = Json::array({{{"click", ".page-button[data-page=integrations]"}},
                                    {{"fill", "input.search"}, {"text", "Vercel"}},
                                    {{"click", "[data-secret=vercel-token] button"}}});
    std::string error;
    const auto at = pimu::test::settings_targets(answers, steps, home().path(), error);
    ASSERT_EQ(at.size(), steps.size()) << error;
    for (const auto& p : at)
        ASSERT_TRUE(p.hit) << "a target is covered";

    // The first fetch (5 s after start) only notes the newest deployment: nothing red yet.
    ASSERT_TRUE(wait_until([&] { return asked(deployments) >= 1; }, 90s)) << log();
    EXPECT_EQ(in_open_island("vercel-ready", side_card, failure_red), 0u);

    // The next fetch (30 s later) finds a new failed one.
    ASSERT_NO_FATAL_FAILURE(start_recording());
    service.script(
        std::string(deployments), 200,
        R"({"deployments":[{"uid":"d2","name":"web","state":"ERROR"},{"uid":"d1","name":"web","state":"READY"}]})");
    // The pill shows its error for a minute: looked for first, while the recording goes on, since
    // the sound is weighed only once two more seconds have been recorded after it.
    EXPECT_TRUE(wait_until([&] { return in_open_island("vercel-failed", side_card, failure_red) > 0; }, 150s))
        << "asked " << asked(deployments) << " times\n"
        << log();
    const auto heard = await_error_sound();
    EXPECT_GT(heard.error, 0.002) << hearing() << "asked " << asked(deployments) << " times\n" << log();
    EXPECT_LT(heard.finish, heard.error / 10);

    // The token saved empty on the settings page is removed, and Vercel is asked no more while
    // n8n is asked three times (45 s, more than a Vercel period). The island folds first: open, it
    // would cover the top of the settings window.
    fold_island();
    std::optional<pimu::test::Frame> frame;
    const auto window = pimu::test::open_settings_window(frame);
    ASSERT_FALSE(window.empty()) << frame << log();
    settled(window);
    // A click once the pointer rests on the point and the page has drawn its hover; the picture
    // before the click.
    auto click = [&](const pimu::test::Point& p) {
        run_tool({"xdotool", "mousemove", std::to_string(frame->x + p.x), std::to_string(frame->y + p.y)});
        auto before = settled(window);
        run_tool({"xdotool", "click", "1"});
        return before;
    };
    auto vercel_key_kept = [] { return pimu::test::KeyringDaemon::lookup("vercel-token").has_value(); };
    click(at[0]);
    settled(window);
    // The web view hands the page one key at a time, each once the page has handled the last, but
    // a click at once: on a busy machine a click overtakes keys typed before it (the search kept
    // "V", its "V" brought the Memory page up, and the Save's click put the rest into that page's
    // box). Nothing is clicked until the search holds the whole text, as the page copies it: the
    // copy's keys come after the typed ones. Keys that reach the page before the click on the
    // search has focused it are lost, and the whole is typed again.
    const bool searched = wait_until(
        [&] {
            const auto before = click(at[1]);
            (void)wait_until([&] { return picture(window) != before; }, 10s);
            run_tool({"xdotool", "key", "ctrl+a", "BackSpace"});
            run_tool({"xdotool", "type", "--delay", "40", "Vercel"});
            run_tool({"xdotool", "key", "ctrl+a", "ctrl+c"});
            return wait_until([] { return run_tool({"xclip", "-o", "-selection", "clipboard"}) == "Vercel"; }, 10s);
        },
        60s);
    settled(window);
    screenshot(window, "settings-searched");
    ASSERT_TRUE(searched) << "the page copied: " << run_tool({"xclip", "-o", "-selection", "clipboard"});
    // The Save is pressed until the key is gone: a click may still miss while the page redraws.
    const bool removed = wait_until(
        [&] {
            click(at[2]);
            return wait_until([&] { return !vercel_key_kept(); }, 5s);
        },
        60s);
    screenshot(window, "settings-removed");
    ASSERT_TRUE(removed) << log();
    const auto vercel = asked(deployments), n8n = asked(executions);
    ASSERT_TRUE(wait_until([&] { return asked(executions) >= n8n + 3; }, 120s)) << log();
    EXPECT_EQ(asked(deployments), vercel);
}

TEST_F(IslandServices, AFailedDefaultBranchTurnsThePulseRedAndPlaysTheErrorSound) {
    // A running check keeps the pulse asking every minute.
    service.script("/graphql", 200, pimu::test::github_pulse_answer("PENDING"));
    service.script("/user", 200, R"({"login":"octo","public_repos":3})");
    ASSERT_NO_FATAL_FAILURE(start_program(Json{{"activeIntegrations", Json::array({"integration_github"})}},
                                          Json{{"github-token", "ghp-test"}}));

    // Where the GitHub pill is in the list of the other pills of the open island. The page opens
    // on the pointer positions the program sends it (its cursor poll): below the island, then on
    // the strip, as the pointer moves in the program below.
    const Json overview{
        {"width", pimu::test::island_page_width},
        {"height", pimu::test::island_page_height},
        {"events",
         {{{"event", "cursor"}, {"payload", {{"x", 360}, {"y", 300}}}},
          {{"event", "cursor"}, {"payload", {{"x", 360}, {"y", 3}}}}}},
        {"answers",
         {{"boot",
           {{"ok",
             {{"settings", {{"activeIntegrations", Json::array({"integration_github"})}}}, {"version", "1.0.0"}}}}}}}};
    auto layouts = pimu::test::island_layouts(Json::array({overview}), home().path());
    ASSERT_TRUE(layouts) << layouts.error();
    ASSERT_EQ(layouts->front().mode, "expanded");
    const auto pill = layouts->front().find("integration_github");
    ASSERT_TRUE(pill && pill->hit) << layouts->front().names();

    // A click on the GitHub pill brings its card to the front: the default branch is running
    // (amber).
    ASSERT_TRUE(wait_until([&] { return asked("/graphql") >= 1; }, 90s)) << log();
    (void)in_open_island("github-opened", front_card, drawn);
    run_tool({"xdotool", "mousemove", std::to_string(pimu::test::open_island.x + pill->x),
              std::to_string(pimu::test::open_island.y + pill->y)});
    settled(island);
    run_tool({"xdotool", "click", "1"});
    const bool running = wait_until([&] { return pixels_of(island, front_card, running_amber) > 0; }, 60s);
    settled(island);
    screenshot(island, "github-running");
    ASSERT_TRUE(running) << log();
    // GitHub's own mark on the card is of the same red as a failure: the failure adds to it.
    const auto red_while_running = pixels_of(island, front_card, failure_red);

    // The next pulse (a minute later, a check being under way) finds the run failed.
    ASSERT_NO_FATAL_FAILURE(start_recording());
    service.script("/graphql", 200, pimu::test::github_pulse_answer("FAILURE"));
    const auto heard = await_error_sound();
    EXPECT_GT(heard.error, 0.002) << hearing() << "asked " << asked("/graphql") << " times\n" << log();
    EXPECT_LT(heard.finish, heard.error / 10);
    // Both read in one picture, as of one moment.
    const bool red = wait_until(
        [&] {
            const auto rgb = rgb_of(island);
            return pixels_in(rgb, front_card, running_amber) == 0 &&
                   pixels_in(rgb, front_card, failure_red) > red_while_running;
        },
        60s);
    settled(island);
    screenshot(island, "github-failed");
    EXPECT_TRUE(red) << "red while running: " << red_while_running << ", now "
                     << pixels_of(island, front_card, failure_red) << ", amber now "
                     << pixels_of(island, front_card, running_amber);
}

TEST_F(IslandServices, OnMondayMorningLastWeeksRecapOpensOnItsOwnAndSavesItsImage) {
    const auto now = std::time(nullptr);
    const auto zone = monday_zone(now);
    if (!zone)
        GTEST_SKIP() << "no time zone makes it Monday morning now; the test runs from Sunday 18:00 to Tuesday "
                        "10:59 UTC";
    // One session on last week's Wednesday (five days back from Monday, whichever the zone), and
    // the recap never shown.
    const Json history{{"turns",
                        {{{"agent", "integration_claude"},
                          {"project", "pimu"},
                          {"start", now - 5 * 86'400},
                          {"end", now - 5 * 86'400 + 5'400},
                          {"filesChanged", 3},
                          {"linesAdded", 120},
                          {"linesRemoved", 7},
                          {"commandsRun", 4},
                          {"questions", 1}}}},
                       {"decisions", Json::array()},
                       {"prefs", {{"enabled", true}, {"hideProjects", false}, {"lastShownWeek", ""}}}};
    write_text(home().data() / "recap.json", history.dump());
    const fs::path pictures = home().path() / "Pictures";
    fs::create_directories(pictures);

    // Where the card's "Share image" and the share panel's "Save image" are, laid out by the same
    // page in Chromium at the same hour of the same day.
    const Json answers{{"recap_prefs", {{"ok", history["prefs"]}}}, {"recap_history", {{"ok", history}}}};
    const Json card{{"width", pimu::test::island_page_width},
                    {"height", pimu::test::island_page_height},
                    {"events", {{{"event", "tray"}, {"payload", "recap"}}}},
                    {"answers", answers}};
    Json share = card;
    share["clicks"] = Json::array({"Share image"});
    // Chromium keeps its own zone (UTC): its clock is set to the zone's wall-clock time instead.
    const Json input{{"time", (static_cast<std::int64_t>(now) + zone->hours * 3600) * 1000}, {"cases", {card, share}}};
    auto layouts = pimu::test::island_layouts(input, home().path());
    ASSERT_TRUE(layouts) << layouts.error();
    ASSERT_EQ(layouts->size(), 2u);
    EXPECT_EQ((*layouts)[0].view, "recap");
    const auto share_button = (*layouts)[0].find("Share image");
    const auto save_button = (*layouts)[1].find("Save image");
    ASSERT_TRUE(share_button && share_button->hit) << (*layouts)[0].names();
    ASSERT_TRUE(save_button && save_button->hit) << (*layouts)[1].names();

    ASSERT_NO_FATAL_FAILURE(start_program(Json::object(), Json::object(), {{"TZ", zone->tz}}));
    // The island marks this week's recap shown as it opens it.
    auto shown_week = [&] {
        auto kept = Json::parse(read_text(home().data() / "recap.json"), nullptr, false);
        return kept.is_object() && kept["prefs"].is_object() ? kept["prefs"].value("lastShownWeek", "") : "";
    };
    ASSERT_TRUE(wait_until([&] { return shown_week() == zone->monday; }, 120s))
        << "shown: " << shown_week() << ", zone " << zone->tz << "\n"
        << log();
    std::optional<pimu::test::Frame> frame;
    ASSERT_TRUE(wait_until([&] { return (frame = frame_of(island)) == pimu::test::open_island; }, 60s)) << frame;
    screenshot(island, "recap");

    // Share, then save: a portrait PNG lands in ~/Pictures. Each button is clicked once the pointer
    // rests on it and the page has drawn its hover, until the page draws something else.
    auto press = [&](const pimu::test::Button& b) {
        run_tool({"xdotool", "mousemove", std::to_string(frame->x + b.x), std::to_string(frame->y + b.y)});
        const auto before = settled(island);
        run_tool({"xdotool", "click", "1"});
        return wait_until([&] { return picture(island) != before; }, 30s);
    };
    auto saved = [&] {
        std::vector<fs::path> found;
        for (const auto& f : fs::directory_iterator(pictures))
            if (f.path().extension() == ".png")
                found.push_back(f.path());
        return found;
    };
    ASSERT_TRUE(press(*share_button));
    settled(island);
    screenshot(island, "recap-share");
    ASSERT_TRUE(press(*save_button));
    ASSERT_TRUE(wait_until([&] { return !saved().empty(); }, 60s)) << log();
    screenshot(island, "recap-saved");
    const auto files = saved();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(run_tool({"identify", "-format", "%m %wx%h", files[0].string()}), "PNG 1080x1920");
    // Decoded whole, every pixel is there.
    int status = -1;
    EXPECT_EQ(run_tool({"convert", files[0].string(), "rgb:-"}, &status).size(), 1080u * 1920u * 3u);
    EXPECT_EQ(status, 0);
}

TEST_F(IslandServices, AnOutfitChosenInTheWardrobeIsKeptAndWornAfterARestart) {
    const Json wardrobe{{"width", pimu::test::island_page_width},
                        {"height", pimu::test::island_page_height},
                        {"events", {{{"event", "tray"}, {"payload", "wardrobe"}}}}};
    auto layouts = pimu::test::island_layouts(Json::array({wardrobe}), home().path());
    ASSERT_TRUE(layouts) << layouts.error();
    const auto ears = layouts->front().find("Bunny ears");
    ASSERT_TRUE(ears && ears->hit) << layouts->front().names();

    ASSERT_NO_FATAL_FAILURE(start_program(Json{{"pudletOutfit", "none"}}, Json::object()));
    EXPECT_EQ(in_open_island("pet-plain", island_pet, bunny_pink), 0u);

    // The tray's Wardrobe… opens it; a click on the bunny ears keeps them.
    std::optional<pimu::test::TrayItem> item;
    ASSERT_TRUE(wait_until([&] { return (item = pimu::test::tray_item("Wardrobe…")).has_value(); }, 60s));
    pimu::test::click_tray_item(*item);
    std::optional<pimu::test::Frame> frame;
    ASSERT_TRUE(wait_until([&] { return (frame = frame_of(island)) == pimu::test::open_island; }, 60s)) << frame;
    auto outfit = [&] {
        auto kept = Json::parse(read_text(home().data() / "settings.json"), nullptr, false);
        return kept.is_object() ? kept.value("pudletOutfit", "") : "";
    };
    ASSERT_TRUE(wait_until(
        [&] {
            run_tool({"xdotool", "mousemove", std::to_string(frame->x + ears->x), std::to_string(frame->y + ears->y),
                      "click", "1"});
            return wait_until([&] { return outfit() == "bunnyEars"; }, 5s);
        },
        60s))
        << outfit() << "\n"
        << log();
    screenshot(island, "wardrobe");
    run_tool({"xdotool", "mousemove", "960", "900"});

    // Started again, the pet wears them.
    program.reset();
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_EQ(outfit(), "bunnyEars");
    // Looked at in the open island until the pet has them on: a picture taken while it turns or hops
    // may hide them, and the restarted island's greeting may fold it again meanwhile (each look opens
    // it again). The looks are counted rather than timed: a busy machine stretches each one.
    std::size_t dressed = 0;
    for (int look = 0; look < 4 && dressed == 0; ++look)
        dressed = in_open_island("pet-dressed", island_pet, bunny_pink);
    EXPECT_GT(dressed, 0u) << log();
}
