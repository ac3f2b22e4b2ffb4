// The computer-use tools on headless Wayland desktops, called as a coding agent calls them: the
// official MCP SDK's client against the agent's MCP server, with the tools wired as start-up wires
// them for the desktop it finds (pimu_wayland_tools_host, run in the session as its user). The
// window they act on is a Wayland-native GTK form (pimu_wayland_form): read, a text box clicked by
// name and typed into, Enter pressed in it, the wheel turned, its button pressed by name; on sway
// also keys reaching GTK's key bindings (ctrl+a, BackSpace) and a long text, the screen taken (a
// file and the model's picture, both of the form's known colour), the window list, raising and
// placing through sway's IPC; on GNOME the form brought back in front of another window; on KDE a
// window the accessibility bus does not list, listed, laid out, raised and minimised through KWin's
// scripts, each step seen in the screen's pixels. A desktop that cannot run here is skipped with its
// reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "support/desktop/jpeg_picture.hpp"
#include "support/desktop/mutter_input.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"
#include "support/wait.hpp"
#include "support/wayland_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pimu::test::read_text;
using pimu::test::wait_until;
using pimu::test::WaylandSession;
using Desktop = WaylandSession::Desktop;

constexpr auto kLimit = 120s;
// The form's colour: rgb(0, 160, 80).
constexpr std::uint32_t kFormColour = 0x00a050;
// The cover's: rgb(160, 0, 80).
constexpr std::uint32_t kCoverColour = 0xa00050;

const fs::path sdk_dir = fs::path(pimu::test::source_dir()) / "tools/node_modules/@modelcontextprotocol/sdk";
const fs::path client_script = fs::path(pimu::test::source_dir()) / "tests/agent/mcp_sdk_client.mjs";
const fs::path bin = fs::path(pimu::test::binary_dir()) / "tests";

std::string desktop_name(const testing::TestParamInfo<Desktop>& info) {
    return std::string(WaylandSession::name(info.param));
}

// One result's text, "error: " before it when the tool failed.
std::string text_of(const Json& result) {
    std::string out = result.value("isError", false) ? "error: " : "";
    for (const auto& part : result.value("content", Json::array()))
        if (part.value("type", "") == "text")
            out += part.value("text", "");
    return out;
}

// The agent's MCP server, reached as a coding agent reaches it: the official SDK's client.
class ToolsOverMcp : public testing::Test {
protected:
    // The calls made in one connection of the client, in order; their results.
    std::vector<Json> call(const Json& calls) {
        int status = -1;
        auto out =
            pimu::test::run_tool({"node", client_script.string(), sdk_dir.string(), config, calls.dump()}, &status);
        auto parsed = Json::parse(out, nullptr, false);
        std::vector<Json> results;
        if (parsed.is_object() && parsed.contains("calls") && parsed["calls"].is_array())
            results = parsed["calls"].get<std::vector<Json>>();
        EXPECT_TRUE(parsed.is_object() && !parsed.contains("error") && results.size() == calls.size())
            << out << "\nThe host said:\n"
            << read_text(host_out) << "\nIts log:\n"
            << read_text(fs::path(config).parent_path() / "pimu.log");
        // A call left without a result reads as an empty one, so the test goes on to say what else it saw.
        results.resize(calls.size(), Json::object());
        return results;
    }
    Json one(const std::string& name, Json args = Json::object()) {
        return call(Json::array({{{"name", name}, {"arguments", args}}})).at(0);
    }
    // Waits until the tool's answer (called with no arguments) holds `text`; the last one is in `said`.
    bool answers(const std::string& tool, const std::string& text, std::string& said) {
        return wait_until(
            [&] {
                said = text_of(one(tool));
                return said.find(text) != std::string::npos;
            },
            kLimit);
    }
    // Waits until the host program prints where its MCP configuration is; keeps the path.
    bool serving(pimu::test::Program& host, const fs::path& host_out) {
        std::smatch found;
        std::string said;
        EXPECT_TRUE(wait_until(
            [&] {
                said = read_text(host_out);
                return std::regex_search(said, found, std::regex("config ([^\n]+)\n")) || !host.running();
            },
            kLimit))
            << said;
        if (found.empty())
            return false;
        config = found[1].str();
        this->host_out = host_out;
        return true;
    }
    std::string config;
    fs::path host_out;
};

class WaylandScreenTools : public ToolsOverMcp, public testing::WithParamInterface<Desktop> {
protected:
    // KWin's scripts list, raise, place and minimise what the accessibility bus leaves out: a plain
    // GTK window that never joined the bus (pimu_wayland_cover), in front of the form. Each step is
    // seen on the screen's pixels.
    void arrange_on_kde(const WaylandSession& session) {
        const auto hands = bin / "pimu_kwin_hands";
        if (!fs::exists(hands)) {
            ADD_FAILURE() << "pimu_kwin_hands was not built: it needs KWin's fake-input protocol";
            return;
        }
        // KWin draws the pointer into its pictures: it goes to the corner, away from the points read.
        session.run({hands.string(), "move", "0", "0"});
        auto pixel = [&](int x, int y) -> std::optional<std::uint32_t> {
            auto ppm = session.run({hands.string(), "capture", std::to_string(x), std::to_string(y), "1", "1"});
            if (ppm.size() < 3 || !ppm.starts_with("P6"))
                return std::nullopt;
            auto rgb = ppm.substr(ppm.size() - 3);
            return static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[0])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[1])) << 8 |
                   static_cast<unsigned char>(rgb[2]);
        };
        auto near = [](std::optional<std::uint32_t> seen, std::uint32_t colour) {
            auto part = [](std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xff); };
            return seen && std::abs(part(*seen, 16) - part(colour, 16)) < 24 &&
                   std::abs(part(*seen, 8) - part(colour, 8)) < 24 && std::abs(part(*seen, 0) - part(colour, 0)) < 24;
        };
        // The left half's and the right half's middles.
        constexpr int left_x = 480, right_x = 1440, middle_y = 540;
        // What the screen showed at a step, kept in the build's screenshots folder for a person to see.
        auto keep = [&](const std::string& step) {
            auto own = session.dir() / "shot.png";
            session.run({hands.string(), "screenshot", own.string()});
            auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
            std::error_code ec;
            fs::create_directories(dir, ec);
            fs::copy_file(own, dir / ("wayland-KDE-kwin-" + step + ".png"), fs::copy_options::overwrite_existing, ec);
        };
        auto shows = [&](std::uint32_t left, std::uint32_t right) {
            return wait_until(
                [&] { return near(pixel(left_x, middle_y), left) && near(pixel(right_x, middle_y), right); }, kLimit);
        };

        auto cover_out = session.dir() / "cover.out";
        auto cover = session.start({(bin / "pimu_wayland_form").string(), "cover"}, cover_out,
                                   {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}});
        std::string apps;
        EXPECT_TRUE(answers("list_open_apps", "pimu_wayland_cover — Cover", apps)) << apps << session.log();
        EXPECT_EQ(apps.find("pimu_wayland_form — Form"), 0u) << apps;
        EXPECT_EQ(text_of(one("read_screen")).find("Cover"), std::string::npos);

        // The new window is in front: it takes the whole screen, then the form is brought back (its
        // application asked first, as the bus lists it) and put on the right half, then the cover,
        // which only KWin lists, comes in front of it again.
        EXPECT_EQ(text_of(one("window_layout", {{"layout", "maximize"}})), "pimu_wayland_cover is now full size.");
        EXPECT_TRUE(shows(kCoverColour, kCoverColour)) << "the cover was not laid out over the screen";
        EXPECT_EQ(text_of(one("focus_app", {{"name", "pimu_wayland_form"}})), "pimu_wayland_form is in front.");
        auto placed = text_of(one("window_layout", {{"layout", "right"}}));
        EXPECT_TRUE(placed.ends_with(" is now on the right half.") && !placed.starts_with("pimu_wayland_cover"))
            << placed;
        EXPECT_TRUE(shows(kCoverColour, kFormColour)) << "the form did not come to the right half, in front";
        keep("form-right");
        EXPECT_EQ(text_of(one("focus_app", {{"name", "pimu_wayland_cover"}})), "pimu_wayland_cover is in front.");
        EXPECT_TRUE(shows(kCoverColour, kCoverColour)) << "the cover did not come in front of the form";
        keep("cover-front");
        // Minimised, it leaves the form in sight and the left half to the desktop.
        EXPECT_EQ(text_of(one("hide_app", {{"name", "pimu_wayland_cover"}})), "Hid pimu_wayland_cover.");
        EXPECT_TRUE(wait_until(
            [&] { return near(pixel(right_x, middle_y), kFormColour) && !near(pixel(left_x, middle_y), kCoverColour); },
            kLimit))
            << "the cover was not minimised";
        keep("cover-hidden");
        // Asked to close, it ends.
        EXPECT_EQ(text_of(one("quit_app", {{"name", "pimu_wayland_cover"}})), "Quit pimu_wayland_cover.");
        EXPECT_TRUE(wait_until([&] { return !cover.running(); }, kLimit)) << "the cover was not asked to close";
        // Every script was unloaded (KWin serves a loaded one at /<its number>) and its file removed.
        auto nodes = session.run({"gdbus", "introspect", "--session", "--dest", "org.kde.KWin", "--object-path", "/"});
        EXPECT_NE(nodes.find("Scripting {"), std::string::npos) << nodes;
        EXPECT_FALSE(std::regex_search(nodes, std::regex("node /?[0-9]+ \\{"))) << nodes;
        EXPECT_TRUE(fs::is_empty(session.dir() / "tmp"));
    }
};

TEST_P(WaylandScreenTools, ReadClickTypeAndSeeAWaylandNativeForm) {
    const Desktop desktop = GetParam();
    if (auto why = WaylandSession::unavailable(desktop); !why.empty())
        GTEST_SKIP() << why;
    if (!fs::exists(sdk_dir / "package.json"))
        GTEST_SKIP() << "the MCP SDK is not installed (scripts/install-deps installs it into tools/)";
    for (const char* tool : {"grim", "swaymsg"})
        if (desktop == Desktop::sway && !pimu::test::on_path(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";

    pimu::test::TempHome home;
    WaylandSession session(desktop, home.path());
    auto form_out = session.dir() / "form.out";
    auto form = session.start({(bin / "pimu_wayland_form").string()}, form_out,
                              {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "0"}});
    // A headless GNOME seat has a keyboard only while a remote-desktop session runs, and GTK makes
    // a window active only while the seat's keyboard is on it: the test holds one for its whole
    // run, as a desktop's own keyboard would be there. Until the user leaves GNOME's overview no
    // window is active, and no app is in front.
    std::optional<pimu::test::MutterInput> keyboard;
    if (desktop == Desktop::gnome) {
        keyboard.emplace(session.value("DBUS_SESSION_BUS_ADDRESS"));
        ASSERT_TRUE(pimu::test::leave_overview(session, *keyboard, kLimit)) << session.log();
    }
    auto host_out = session.dir() / "host.out";
    // The host's temporary files go to a folder of the session's, where the test can see them.
    fs::create_directories(session.dir() / "tmp");
    auto host = session.start({(bin / "pimu_wayland_tools_host").string()}, host_out,
                              {{"NO_AT_BRIDGE", "1"}, {"TMPDIR", (session.dir() / "tmp").string()}});
    ASSERT_TRUE(serving(host, host_out)) << session.log();

    // The form is in front once the accessibility bus says its window is active.
    std::string screen;
    ASSERT_TRUE(wait_until(
        [&] {
            screen = text_of(one("read_screen"));
            return screen.find("[button] Send") != std::string::npos;
        },
        kLimit))
        << screen << read_text(host_out) << session.log();
    EXPECT_NE(screen.find("Window: Form\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[box] Name"), std::string::npos) << screen;

    // The text box takes the focus by name and then the text, accents and CJK included; Enter
    // activates it; the button is pressed by name. Nothing is clicked by coordinates.
    const std::string typed = "Zoë 日本";
    auto results = call(Json::array({
        {{"name", "click_on"}, {"arguments", {{"target", "Name"}}}},
        {{"name", "type_text"}, {"arguments", {{"text", typed}}}},
    }));
    EXPECT_EQ(text_of(results[0]), "Clicked box “Name”. Call read_screen again if the window changed.");
    EXPECT_EQ(text_of(results[1]), "Typed it.");
    ASSERT_TRUE(wait_until(
        [&] {
            screen = text_of(one("read_screen"));
            return screen.find("[box] Name = “" + typed + "”") != std::string::npos;
        },
        kLimit))
        << screen;
    // The keys and the wheel go out through the desktop's own route (sway: Pimu's virtual keyboard
    // with the seat's keymap; GNOME: mutter's remote desktop), and GTK's key bindings take them:
    // Enter activates the box.
    std::string in_box = typed;
    EXPECT_EQ(text_of(one("press_keys", {{"keys", "enter"}})), "Done.");
    EXPECT_TRUE(
        wait_until([&] { return read_text(form_out).find("activated " + typed + "\n") != std::string::npos; }, kLimit))
        << read_text(form_out);
    if (desktop == Desktop::sway) {
        // ctrl+a and BackSpace empty the box, and no call loses its first key or, in a long text,
        // any other: its keys sent without a pause overflowed the form's socket, and sway dropped it.
        in_box.clear();
        for (int i = 0; i < 100; ++i)
            in_box += "ok, typed ";
        results = call(Json::array({
            {{"name", "press_keys"}, {"arguments", {{"keys", "ctrl+a"}}}},
            {{"name", "press_keys"}, {"arguments", {{"keys", "backspace"}}}},
            {{"name", "type_text"}, {"arguments", {{"text", in_box}}}},
            {{"name", "press_keys"}, {"arguments", {{"keys", "enter"}}}},
        }));
        for (std::size_t i = 0; i < results.size(); ++i)
            EXPECT_EQ(text_of(results[i]), i == 2 ? "Typed it." : "Done.") << i;
        EXPECT_TRUE(wait_until(
            [&] { return read_text(form_out).find("activated " + in_box + "\n") != std::string::npos; }, kLimit))
            << read_text(form_out);
    }
    EXPECT_EQ(text_of(one("scroll", {{"direction", "down"}, {"amount", 2}})), "Scrolled down.");
    // GNOME keeps a window active only while a keyboard is on it, and each of its remote-desktop
    // calls brings a keyboard of its own and takes it away (a headless session has none of its own):
    // the form is in front again first, and a click that found nothing in front, and so clicked
    // nothing, is asked again.
    std::string clicked;
    EXPECT_TRUE(wait_until(
        [&] {
            screen = text_of(one("read_screen"));
            if (screen.find("Window: Form\n") == std::string::npos)
                return false;
            clicked = text_of(one("click_on", {{"target", "Send"}}));
            return clicked != "error: No app is in front.";
        },
        kLimit))
        << screen;
    EXPECT_EQ(clicked, "Clicked button “Send”. Call read_screen again if the window changed.");
    EXPECT_TRUE(wait_until([&] { return read_text(form_out).find("sent " + in_box) != std::string::npos; }, kLimit))
        << read_text(form_out);

    if (desktop == Desktop::gnome) {
        // Another window comes in front of the form. GNOME raises no window at another program's
        // word: the form, a GApplication, is asked to activate itself with a startup id and comes
        // back in front; the cover, a plain window, cannot be raised, and focus_app says so.
        auto cover_out = session.dir() / "cover.out";
        auto cover = session.start({(bin / "pimu_wayland_form").string(), "cover"}, cover_out,
                                   {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "0"}});
        ASSERT_TRUE(wait_until(
            [&] {
                screen = text_of(one("read_screen"));
                return screen.find("Window: Cover\n") != std::string::npos;
            },
            kLimit))
            << screen << session.log();
        auto apps = text_of(one("list_open_apps"));
        EXPECT_NE(apps.find("Form"), std::string::npos) << apps;
        EXPECT_NE(apps.find("Cover"), std::string::npos) << apps;
        EXPECT_EQ(text_of(one("focus_app", {{"name", "pimu_wayland_cover"}})),
                  "error: This desktop gives Pimu no way to act on pimu_wayland_cover's windows.");
        EXPECT_EQ(text_of(one("focus_app", {{"name", "pimu_wayland_form"}})), "pimu_wayland_form is in front.");
        EXPECT_NE(text_of(one("read_screen")).find("Window: Form\n"), std::string::npos) << session.log();
        EXPECT_TRUE(cover.running());
    }
    if (desktop == Desktop::kde)
        arrange_on_kde(session);
    if (desktop != Desktop::sway)
        return;
    // The screen: a file in the host's screenshot folder, then the model's picture, both of the
    // form's colour where the form is bare (it fills the output, tiled).
    results = call(Json::array({
        {{"name", "take_screenshot"}, {"arguments", {{"area", "screen"}}}},
        {{"name", "see_screen"}, {"arguments", Json::object()}},
        {{"name", "list_open_apps"}, {"arguments", Json::object()}},
    }));
    EXPECT_EQ(text_of(results[0]), "Saved to Desktop.");
    // agent-mcp.json is in <home>/.local/share/Pimu.
    auto shots = fs::path(config).parent_path().parent_path().parent_path().parent_path() / "Desktop";
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(shots, ec))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u) << shots;
    auto pixel = pimu::test::run_tool({"convert", files[0].string(), "-crop", "1x1+1800+1000", "txt:-"});
    EXPECT_NE(pixel.find("#00A050"), std::string::npos) << pixel;
    const auto& picture = results[1]["content"];
    ASSERT_EQ(picture.size(), 2u) << results[1].dump().substr(0, 300);
    auto decoded = pimu::test::decode_base64_jpeg(picture[0].value("data", ""));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_LT(decoded->differing(decoded->width * 3 / 4, decoded->height * 3 / 4, 40, 40, kFormColour, 24), 10);
    EXPECT_NE(text_of(results[2]).find("Form"), std::string::npos) << text_of(results[2]);

    // sway's IPC places the window in front on the left half and raises it by its name.
    EXPECT_EQ(text_of(one("window_layout", {{"layout", "left"}})), "pimu_wayland_form is now on the left half.");
    std::string tree;
    EXPECT_TRUE(wait_until(
        [&] {
            tree = session.run({"swaymsg", "-t", "get_tree", "-r"});
            return tree.find("\"x\": 0,\n      \"y\": 0,\n      \"width\": 960,") != std::string::npos ||
                   std::regex_search(tree, std::regex("\"width\": 960,\\s*\"height\": 1080"));
        },
        kLimit))
        << tree;
    EXPECT_EQ(text_of(one("focus_app", {{"name", "pimu_wayland_form"}})), "pimu_wayland_form is in front.");
    EXPECT_TRUE(form.running());
}

INSTANTIATE_TEST_SUITE_P(Desktops, WaylandScreenTools, testing::Values(Desktop::sway, Desktop::gnome, Desktop::kde),
                         desktop_name);

// The pixels of a box of a PNG file that are about `colour`.
int pixels_near(const fs::path& png, int x, int y, int width, int height, std::uint32_t colour) {
    auto text = pimu::test::run_tool(
        {"convert", png.string(), "-crop",
         std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y),
         "txt:-"});
    static const std::regex hex("#([0-9A-F]{6})");
    int count = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), hex), end; it != end; ++it) {
        auto seen = static_cast<std::uint32_t>(std::stoul((*it)[1].str(), nullptr, 16));
        auto part = [](std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xff); };
        if (std::abs(part(seen, 16) - part(colour, 16)) < 40 && std::abs(part(seen, 8) - part(colour, 8)) < 40 &&
            std::abs(part(seen, 0) - part(colour, 0)) < 40)
            ++count;
    }
    return count;
}

// The program on sway, the agent typing a long text into a Wayland-native form over the MCP
// server while the overlay shows its pill; the user presses the stop key (another keyboard's
// press, as sway sees a user's), which sway runs as the binding the program added for the session.
// The keys end between two of them, the form holds just what went in, the answer says how much
// that was, and the overlay and the binding go.
class SwayTyping : public ToolsOverMcp {};

TEST_F(SwayTyping, StopKeyEndsATextBeingTypedBetweenTwoKeysUnderTheOverlay) {
    if (auto why = WaylandSession::unavailable(Desktop::sway); !why.empty())
        GTEST_SKIP() << why;
    if (!fs::exists(sdk_dir / "package.json"))
        GTEST_SKIP() << "the MCP SDK is not installed (scripts/install-deps installs it into tools/)";
    for (const char* tool : {"grim", "swaymsg", "wtype", "convert"})
        if (!pimu::test::on_path(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";

    pimu::test::TempHome home;
    WaylandSession session(Desktop::sway, home.path());
    auto form_out = session.dir() / "form.out";
    auto form = session.start({(bin / "pimu_wayland_form").string(), "changes"}, form_out,
                              {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "0"}});
    auto host_out = session.dir() / "host.out";
    auto host = session.start({(bin / "pimu_wayland_program_host").string()}, host_out, {{"NO_AT_BRIDGE", "1"}});
    ASSERT_TRUE(serving(host, host_out)) << session.log();
    auto program_log = [&] { return read_text(home.data() / "pimu.log") + read_text(host_out); };

    std::string screen;
    ASSERT_TRUE(answers("read_screen", "[button] Send", screen)) << screen << program_log() << session.log();
    EXPECT_EQ(text_of(one("click_on", {{"target", "Name"}})),
              "Clicked box “Name”. Call read_screen again if the window changed.");

    // What the form's box holds now: its last "text" line.
    auto in_box = [&] {
        auto all = read_text(form_out);
        auto at = all.rfind("\ntext ");
        if (at == std::string::npos)
            return all.starts_with("text ") ? all.substr(5, all.find('\n') - 5) : std::string();
        auto end = all.find('\n', at + 1);
        return end == std::string::npos ? std::string() : all.substr(at + 6, end - at - 6);
    };
    std::string text;
    while (text.size() < 1500)
        text += "typed until stopped, ";
    const std::string total = std::to_string(text.size());
    auto typing = std::async(std::launch::async, [&] { return one("type_text", {{"text", text}}); });
    ASSERT_TRUE(wait_until([&] { return in_box().size() >= 10; }, kLimit)) << read_text(form_out) << program_log();

    // The overlay's pill (300 by 38, centred, 44 from the top) shows while the keys go in: its red
    // Stop button is on the screen, which the form fills with its own colour elsewhere.
    auto dir = fs::path(pimu::test::binary_dir()) / "screenshots";
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto shot = [&](const std::string& name) {
        auto own = session.dir() / (name + ".png");
        session.run({"grim", own.string()});
        fs::copy_file(own, dir / ("wayland-sway-" + name + ".png"), fs::copy_options::overwrite_existing, ec);
        return own;
    };
    constexpr std::uint32_t kStopRed = 0xff453a;
    fs::path typing_shot;
    EXPECT_TRUE(wait_until(
        [&] {
            typing_shot = shot("typing-overlay");
            return pixels_near(typing_shot, 810, 44, 300, 38, kStopRed) > 20 ||
                   typing.wait_for(0s) == std::future_status::ready;
        },
        kLimit));
    const bool still_typing = typing.wait_for(0s) != std::future_status::ready;
    EXPECT_GT(pixels_near(typing_shot, 810, 44, 300, 38, kStopRed), 20) << "no pill on the screen while typing\n"
                                                                        << program_log();
    EXPECT_GT(pixels_near(typing_shot, 1200, 600, 40, 40, kFormColour), 1500);

    // The user presses Control+Alt+Escape.
    session.run({"wtype", "-M", "ctrl", "-M", "alt", "-k", "Escape", "-m", "alt", "-m", "ctrl"});
    ASSERT_EQ(typing.wait_for(kLimit), std::future_status::ready);
    auto result = typing.get();
    ASSERT_TRUE(still_typing) << "the text was typed whole before the screen was taken";
    std::smatch count;
    const std::string answer = text_of(result);
    ASSERT_TRUE(std::regex_match(answer, count,
                                 std::regex("error: The user stopped you while you typed: ([0-9]+) of the text's " +
                                            total + " characters went in, the rest was not typed. Stop now.")))
        << answer << program_log();
    const std::size_t typed = std::stoul(count[1].str());
    EXPECT_GE(typed, 10u);
    EXPECT_LT(typed, text.size());
    // Every key sent reaches the form, and none after the stop: with the user's next key it holds
    // exactly those and that key.
    EXPECT_TRUE(wait_until([&] { return in_box().size() >= typed; }, kLimit)) << in_box();
    EXPECT_EQ(in_box(), text.substr(0, typed));
    session.run({"wtype", "!"});
    EXPECT_TRUE(wait_until([&] { return in_box().size() > typed; }, kLimit)) << in_box();
    EXPECT_EQ(in_box(), text.substr(0, typed) + "!");

    // The session is over: the pill goes from the screen, and sway holds the binding no more
    // (removing it once more is refused).
    EXPECT_TRUE(
        wait_until([&] { return pixels_near(shot("typing-stopped"), 810, 44, 300, 38, kStopRed) == 0; }, kLimit))
        << "the overlay stayed on the screen";
    int status = 0;
    auto said = session.run({"swaymsg", "unbindsym", "Ctrl+Mod1+Escape"}, &status);
    EXPECT_NE(status, 0) << said;
    EXPECT_NE(program_log().find("agent: stopped by the user"), std::string::npos) << program_log();
    EXPECT_TRUE(form.running());
    EXPECT_TRUE(host.running());
}

}  // namespace
