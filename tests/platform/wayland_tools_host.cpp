// The agent's tools as the program wires them on the desktop it runs in (the screen parts chosen
// per desktop, the computer with that desktop's windows), served by the agent's MCP server, with
// every approval card allowed as it comes. Its main thread runs GTK on XWayland's display, as the
// program does (the tools make startup ids there). Run inside a Wayland session by the tests, as
// the session's user. Prints "config <path of agent-mcp.json>" once it serves, then runs until ended.
// Usage: pimu_wayland_tools_host.
#include <cstdio>
#include <thread>

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "agent/approvals.hpp"
#include "agent/decisions.hpp"
#include "agent/executor.hpp"
#include "agent/overlay.hpp"
#include "agent/screen_reader.hpp"
#include "agent/server.hpp"
#include "chat/chat_tools.hpp"
#include "platform/accessibility.hpp"
#include "platform/input.hpp"
#include "platform/linux/computer.hpp"
#include "platform/linux/screen_parts.hpp"
#include "platform/screen_capture.hpp"
#include "platform/wayland_desktop.hpp"
#include "platform/window_placer.hpp"
#include "support/agent_env.hpp"

int main(int argc, char** argv) {
    using namespace pimu;
    gdk_set_allowed_backends("x11");
    const bool gtk = gtk_init_check(&argc, &argv);
    test::AgentEnv env;
    auto& states = env.app.states();
    auto parts = platform::linux_desktop::screen_parts(platform::wayland_desktop());
    std::printf("routes %s\n", parts.routes.c_str());
    states.manage<platform::Computer>(
        platform::linux_desktop::make_computer({}, "/sys/class/backlight", parts.app_windows));
    if (parts.accessibility)
        states.manage<platform::Accessibility>(parts.accessibility);
    if (parts.input)
        states.manage<platform::Input>(parts.input);
    if (parts.screen_capture)
        states.manage<platform::ScreenCapture>(parts.screen_capture);
    if (parts.window_placer)
        states.manage<platform::WindowPlacer>(parts.window_placer);
    states.manage(std::make_shared<agent::ax::ScreenReader>());
    states.manage(
        std::make_shared<agent::overlay::Session>([app = env.app]() -> std::optional<App> { return app; }, nullptr));
    agent::ExecutorSetup setup;
    setup.runner = chat::tool_runner({});
    states.manage(std::make_shared<agent::ExecutorSetup>(std::move(setup)));
    states.manage(std::make_shared<agent::Approvals>());
    states.manage(std::make_shared<agent::server::Server>());
    mark_ready(states);
    auto config = agent::server::write_mcp_config(env.app);
    if (!config) {
        std::printf("no config\n");
        return 1;
    }
    std::printf("config %s\n", config->c_str());
    std::fflush(stdout);
    // The island's side: every card allowed as it comes, for as long as the host runs.
    std::thread approvals([&env] {
        for (std::size_t n = 1;; ++n) {
            while (!env.wait_count("agent-approval", n, std::chrono::hours(1))) {
            }
            auto card = nlohmann::ordered_json::parse(env.payloads("agent-approval").at(n - 1));
            agent::approval_decision(env.app, card["requestId"].get<std::string>(), "allow");
        }
    });
    if (gtk)
        gtk_main();
    approvals.join();
}
