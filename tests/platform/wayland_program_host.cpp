// The program's own start-up on the GTK shell inside a Wayland session, with the screen tools and
// the stop key wired as the program wires them for the desktop it finds: on sway the agent's
// overlay is a layer surface, and the stop key is bound in the running sway while a session holds
// it, running this program's `--shortcut` line, which a later launch hands over to the running one
// as the program's own launches do. The agent's tools are served by its MCP server, and every
// approval card is allowed as it comes (the island's side).
// Run inside the session by the tests, as the session's user. Prints "config <path of
// agent-mcp.json>" once it serves, then runs until ended.
// Usage: pimu_wayland_program_host [--shortcut <action>].
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "agent/approvals.hpp"
#include "agent/decisions.hpp"
#include "agent/server.hpp"
#include "core/app_handle.hpp"
#include "core/hook_paths.hpp"
#include "pages/shortcuts.hpp"
#include "pages/single_instance.hpp"
#include "platform/linux/computer.hpp"
#include "platform/linux/screen_parts.hpp"
#include "platform/linux/sway_bindings.hpp"
#include "platform/shell.hpp"
#include "platform/wayland_desktop.hpp"
#include "support/desktop/program_on_shell.hpp"
#include "support/desktop/shell_thread.hpp"
#include "support/wait.hpp"

int main(int argc, char** argv) {
    using namespace pimu;
    using namespace std::chrono_literals;
    // A later launch (sway's binding of the stop key) only hands its command line over and ends.
    auto claimed = single_instance::claim(hook_paths::run_dir(), single_instance::this_launch(argc, argv), nullptr);
    if (!claimed) {
        std::printf("no single instance: %s\n", claimed.error().c_str());
        return 1;
    }
    if (std::holds_alternative<single_instance::HandedOver>(*claimed))
        return 0;

    test::ProgramOnShell program;
    program.primary = std::move(std::get<std::unique_ptr<single_instance::Primary>>(*claimed));
    program.extend_desktop = [](app::DesktopParts& parts) {
        auto screen = platform::linux_desktop::screen_parts(platform::wayland_desktop());
        std::printf("routes %s\n", screen.routes.c_str());
        parts.computer = platform::linux_desktop::make_computer({}, "/sys/class/backlight", screen.app_windows);
        parts.accessibility = std::move(screen.accessibility);
        parts.input = std::move(screen.input);
        parts.screen_capture = std::move(screen.screen_capture);
        parts.window_placer = std::move(screen.window_placer);
        if (platform::wayland_desktop() == platform::WaylandDesktop::sway)
            parts.global_shortcuts = platform::sway::with_bindings(
                std::move(parts.global_shortcuts),
                {{shortcuts::agent_stop_hotkey,
                  shortcuts::command_text() + " " + std::string(shortcuts::agent_stop_action)}});
    };
    test::ShellThread shell;
    if (auto started = shell.start({}, program.body()); !started) {
        std::printf("no shell: %s\n", started.error().c_str());
        return 1;
    }
    if (!test::wait_until([&] { return program.app && is_ready(*program.app); }, 120s)) {
        std::printf("start-up did not finish\n");
        return 1;
    }
    const App app = *program.app;
    auto config = agent::server::write_mcp_config(app);
    if (!config) {
        std::printf("no config\n");
        return 1;
    }
    std::printf("config %s\n", config->c_str());
    std::fflush(stdout);
    // The island's side: every card allowed as it comes (the cards are numbered from one, and the
    // client asks one call at a time), for as long as the host runs.
    auto approvals = agent::approvals(app);
    for (std::size_t n = 1;; ++n) {
        while (!test::wait_until([&] { return approvals->pending_count() > 0; }, 1h)) {
        }
        const std::string id = "pimu-" + std::to_string(n);
        agent::approval_decision(app, id, "allow");
        agent::expire_tool_approval(app, id);
        std::printf("allowed %s\n", id.c_str());
        std::fflush(stdout);
        (void)test::wait_until([&] { return approvals->pending_count() == 0; }, 1h);
    }
}
