// The main road on the desktop: the real program under Xvfb in a temporary HOME, with Claude Code's
// hooks installed the way the settings install them, and the real Claude Code CLI (in a network
// namespace with only loopback, against a loopback Messages API) asking for a tool. The permission
// request reaches the program's hook socket and the island. Screenshots go to build/screenshots/
// (approvals-*.png).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hooks.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"
#include "support/x_session.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pimu::test::read_text;
using pimu::test::run_tool;
using pimu::test::wait_until;

namespace {

const fs::path claude_cli = fs::path(PIMU_SOURCE_DIR) / "tools/node_modules/.bin/claude";
const fs::path fake_api = fs::path(PIMU_SOURCE_DIR) / "tests/e2e/fake_messages_api.mjs";
const fs::path program = fs::path(PIMU_BINARY_DIR) / "pimu";

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool have(const char* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0; }

pid_t spawn(const std::vector<std::string>& argv, const fs::path& output) {
    std::vector<char*> raw;
    for (const auto& a : argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void end(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    if (!wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Frame> frame_of(const std::string& id) {
    auto text = run_tool({"xwininfo", "-id", id});
    auto field = [&](const char* name) -> std::optional<int> {
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(std::string(name) + R"(:\s+(-?\d+))")))
            return std::nullopt;
        return std::stoi(m[1]);
    };
    auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
    auto w = field("Width"), h = field("Height");
    if (!x || !y || !w || !h)
        return std::nullopt;
    return Frame{*x, *y, *w, *h};
}

fs::path screenshot(const std::string& name, const Frame& area) {
    auto dir = fs::path(PIMU_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    auto file = dir / ("approvals-" + name + ".png");
    run_tool({"import", "-window", "root", "-crop",
              std::to_string(area.width) + "x" + std::to_string(area.height) + "+" + std::to_string(area.x) + "+" +
                  std::to_string(area.y),
              file.string()});
    return file;
}

// One `claude -p` turn in a network namespace that has only loopback, next to the fake Messages
// API, which asks for `tool` with `input` once and then ends the turn with a text that quotes the
// tool's result. Claude Code's answer goes to claude.out, the API's request log to api.log.
class ClaudeTurn {
public:
    ClaudeTurn(fs::path project, const std::string& tool, const Json& input) : m_project(std::move(project)) {
        fs::create_directories(m_project);
        auto port_file = m_project / "api.port";
        auto script = m_project / "turn.sh";
        pimu::test::write_text(
            script, "ip link set lo up\n"
                    "node " + quoted(fake_api.string()) + " " + quoted(port_file.string()) + " unused " + quoted(tool) +
                        " " + quoted(input.dump()) + " 2>api.log &\n"
                    "api=$!\n"
                    "for i in $(seq 400); do [ -s api.port ] && break; sleep 0.05; done\n"
                    "ANTHROPIC_BASE_URL=http://127.0.0.1:$(cat api.port) "
                    "ANTHROPIC_API_KEY=sk-test CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 " +
                        quoted(claude_cli.string()) + " -p 'do the task' --model claude-test >claude.out 2>claude.err\n"
                    "r=$?\nkill $api\nexit $r\n");
        auto cmd = "cd " + quoted(m_project.string()) + " && timeout 150 unshare -n sh turn.sh";
        m_exit = std::async(std::launch::async, [cmd] {
            int status = std::system(cmd.c_str());
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        });
    }
    ~ClaudeTurn() {
        if (m_exit.valid())
            m_exit.wait();
    }
    ClaudeTurn(const ClaudeTurn&) = delete;
    ClaudeTurn& operator=(const ClaudeTurn&) = delete;

    // The CLI's exit status, once it has ended.
    int exit_status() { return m_exit.get(); }
    [[nodiscard]] std::string answer() const { return read_text(m_project / "claude.out"); }
    [[nodiscard]] std::string transcript() const {
        return "claude.out: " + read_text(m_project / "claude.out") + "\nclaude.err: " +
               read_text(m_project / "claude.err") + "\napi.log: " + read_text(m_project / "api.log");
    }

private:
    fs::path m_project;
    std::future<int> m_exit;
};

Json bash(const fs::path& marker) { return {{"command", "touch " + marker.string()}, {"description", "Make the marker"}}; }

}  // namespace

class IslandApprovalsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skip_reason = missing_peer();
        if (!skip_reason.empty())
            return;
        home = new pimu::test::TempHome();
        x = new pimu::test::XSession();
        bus = new pimu::test::SessionBus();
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // A compositor, so that the transparent window shows what lies behind it in the screenshots.
        run_tool({"xsetroot", "-solid", "#3a6ea5"});
        compositor = spawn({"xcompmgr"}, "/dev/null");
        pid = spawn({program.string()}, home->path() / "pimu.out");
        ASSERT_GT(pid, 0);

        // The program installs its hook program into the data folder and opens the hook socket at
        // start; Claude Code's hooks are then installed as the settings window does it.
        ASSERT_TRUE(wait_until([] { return fs::exists(home->data() / "run" / "pimu.sock"); }, 60s))
            << read_text(home->path() / "pimu.out") << log();
        ASSERT_TRUE(fs::exists(home->data() / "bin" / "pimu-hook"));
        auto preview = pimu::hooks::hooks_preview(true);
        ASSERT_TRUE(preview) << preview.error();
        auto applied = pimu::hooks::hooks_apply(true, (*preview)["fingerprint"].get<std::string>(), [](auto&) {});
        ASSERT_TRUE(applied) << applied.error();

        ASSERT_TRUE(wait_until(
            [] {
                auto found = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Pimu$"});
                island = found.substr(0, found.find('\n'));
                return !island.empty();
            },
            30s));
    }

    static void TearDownTestSuite() {
        end(pid);
        end(compositor);
        pid = compositor = -1;
        delete bus;
        delete x;
        delete home;
        bus = nullptr;
        x = nullptr;
        home = nullptr;
    }

    void SetUp() override {
        if (!skip_reason.empty())
            GTEST_SKIP() << skip_reason;
        ASSERT_NE(home, nullptr);
    }

    static std::string missing_peer() {
        if (!fs::exists(claude_cli))
            return "Claude Code is not installed (scripts/install-deps installs it into tools/)";
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "import", "node", "dbus-daemon"})
            if (!have(tool))
                return std::string(tool) + " is not installed";
        if (std::system("unshare -n true 2>/dev/null") != 0)
            return "cannot make a network namespace here";
        return {};
    }

    static std::string log() { return read_text(home->data() / "pimu.log"); }
    static bool log_has(const std::string& text, std::chrono::milliseconds limit) {
        return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
    }
    // The id of the newest permission request the hook socket registered after `from` bytes of log.
    static std::optional<std::string> request_after(std::size_t from, std::chrono::milliseconds limit) {
        std::optional<std::string> id;
        wait_until(
            [&] {
                auto text = log();
                std::smatch m;
                auto tail = text.size() > from ? text.substr(from) : std::string();
                if (std::regex_search(tail, m, std::regex(R"(hook PermissionRequest id=(\S+))")))
                    id = m[1];
                return id.has_value();
            },
            limit);
        return id;
    }

    static inline std::string skip_reason;
    static inline pimu::test::TempHome* home = nullptr;
    static inline pimu::test::XSession* x = nullptr;
    static inline pimu::test::SessionBus* bus = nullptr;
    static inline pid_t pid = -1;
    static inline pid_t compositor = -1;
    static inline std::string island;
};

TEST_F(IslandApprovalsTest, PermissionRequestReachesTheProgramAndIsReleasedWhenTheIslandDoesNotTakeIt) {
    auto project = home->path() / "released";
    auto marker = project / "tool-ran";
    auto from = log().size();
    ClaudeTurn turn(project, "Bash", bash(marker));

    auto id = request_after(from, 90s);
    ASSERT_TRUE(id) << log() << turn.transcript();
    // Until the island shows approval cards nobody acknowledges, so the socket gives the request
    // back to Claude Code, which cannot ask in a terminal in print mode and refuses the tool.
    EXPECT_TRUE(log_has("hook id=" + *id + " island never acknowledged — terminal takes over", 10s)) << log();
    EXPECT_EQ(turn.exit_status(), 0) << turn.transcript();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_NE(turn.answer().find("done:"), std::string::npos) << turn.transcript();
    if (auto frame = frame_of(island))
        screenshot("released", {frame->x, frame->y, frame->width, 240});
}
