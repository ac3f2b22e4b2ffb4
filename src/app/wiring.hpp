// How the chat, its providers, the model lists and the agent's executor are wired together: the
// managed states start-up registers for them. Every dependency a module takes is handed over
// here, and a module that is not built yet shows as an empty slot with its reason.
#pragma once

#include <memory>

namespace pimu {
class App;
class Shared;
class States;
}  // namespace pimu

namespace pimu::app {

// The conversation and its settings access (the live settings of `shared`), the API providers
// (Anthropic, the hosted services, the local servers), the agent's executor with the chat's tools
// as its runner, and the overlay session of its calls.
void wire_chat(const App& app, std::shared_ptr<Shared> shared);

// The command-line providers: the agent's MCP server, Claude Code's warm slot (which writes that
// server's configuration for its processes) and provider, Codex's provider, and the model lists,
// whose Claude Code listing warms that slot. After wire_chat.
void wire_cli_providers(const App& app);

}  // namespace pimu::app
