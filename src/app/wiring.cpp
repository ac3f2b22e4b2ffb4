#include "app/wiring.hpp"

#include "agent/approvals.hpp"
#include "agent/executor.hpp"
#include "agent/overlay.hpp"
#include "agent/overlay_window.hpp"
#include "agent/screen_reader.hpp"
#include "agent/server.hpp"
#include "agent/web.hpp"
#include "chat/chat.hpp"
#include "chat/chat_tools.hpp"
#include "chat/claude.hpp"
#include "chat/claude_code.hpp"
#include "chat/codex_chat.hpp"
#include "chat/local_chat.hpp"
#include "chat/models.hpp"
#include "chat/openai_compat.hpp"
#include "core/app_handle.hpp"
#include "core/shared.hpp"
#include "integrations/spotify.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/shell.hpp"

namespace pimu::app {

void wire_chat(const App& app, std::shared_ptr<Shared> shared) {
    States& states = app.states();
    chat::install(states, chat::live_settings(std::move(shared)));

    auto providers = std::make_shared<chat::Providers>();
    providers->set(chat::ProviderKind::Anthropic, claude::provider());
    providers->set(chat::ProviderKind::Cloud, openai_compat::provider());
    providers->set(chat::ProviderKind::Local, local_chat::provider());
    states.manage(providers);

    agent::ExecutorSetup executor;
    executor.runner = chat::tool_runner({
        .media = spotify::media_control,
        .open_in_browser = agent::open_in_browser,
    });
    executor.permissions = {};  // X11 asks for no grant: each tool says for itself when it cannot work
    states.manage(std::make_shared<agent::ExecutorSetup>(std::move(executor)));

    states.manage(std::make_shared<agent::Approvals>());         // the cards of the executor and Claude Code
    states.manage(std::make_shared<agent::ax::ScreenReader>());  // read_screen's list for click_on
    // The overlay session of the executor's calls; it acts only once the application is ready.
    // Its window and stop key are the shell's (a shell without windows: the session runs unseen).
    std::shared_ptr<agent::overlay::Desktop> overlay_desktop;
    if (app.shell().windows())
        overlay_desktop = agent::overlay::shell_desktop(app.shell(), states.get<platform::GlobalShortcuts>());
    states.manage(std::make_shared<agent::overlay::Session>(
        [weak = app.weak()]() -> std::optional<App> {
            auto live = weak.lock();
            if (!live || !is_ready(*live))
                return std::nullopt;
            return live;
        },
        std::move(overlay_desktop)));
}

void wire_cli_providers(const App& app) {
    States& states = app.states();
    // The agent's MCP server, started when Claude Code first asks for its configuration.
    states.manage(std::make_shared<agent::server::Server>());
    auto warm = std::make_shared<claude_code::WarmSlot>(
        claude_code::Timing{}, [weak = app.weak()]() -> std::optional<std::filesystem::path> {
            auto live = weak.lock();
            return live ? agent::server::write_mcp_config(*live) : std::nullopt;
        });
    states.manage(warm);

    auto providers = states.get<chat::Providers>();
    providers->set(chat::ProviderKind::ClaudeCode, claude_code::provider(warm));
    providers->set(chat::ProviderKind::Codex, codex_chat::provider());

    states.manage(std::make_shared<models::Sources>(
        models::program_sources([warm](const std::string& model) { warm->prewarm(model); })));
}

}  // namespace pimu::app
