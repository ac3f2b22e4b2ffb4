// The other coding agents the island watches: six read hooks from a JSON file, into which we
// merge entries that run the hook program; three load plugins, for which we write a small
// generated plugin that starts the hook program for each event. Every write and removal goes
// through the safe editor (config_file). The installed state is read from the agents' files
// each time; nothing is kept in memory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "island/config_file.hpp"

namespace pimu::agents {

using Json = nlohmann::ordered_json;

// In table order (the index of each agent).
enum class Kind { Gemini, Antigravity, Cursor, Codex, Copilot, Muse, OpenCode, Amp, Hermes };

struct AgentInfo {
    Kind kind;
    std::string_view id;
    std::string_view name;
    std::vector<std::string_view> targets;  // under the home folder, '/'-separated
    std::string_view hint;                  // English; translated when shown
    bool approvals;                         // its hooks include a permission request
};

[[nodiscard]] const AgentInfo& info(Kind kind);
// codex, copilot, muse, gemini, antigravity, cursor, opencode, amp, hermes.
[[nodiscard]] const std::vector<Kind>& listing_order();
// "Unknown agent "<id>"." for an id that names no agent.
[[nodiscard]] std::expected<Kind, std::string> find_kind(std::string_view id);
// The agent's files joined to `home` component by component, in target order.
[[nodiscard]] std::vector<std::filesystem::path> config_target(Kind kind, const std::filesystem::path& home);

// ---- Shared with the Claude Code hooks ----------------------------------------------------

// The hook program's path as text, bytes that are not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string hook_program_text();
// 'path' (each ' inside written '\'') followed by a space and the argument unquoted.
[[nodiscard]] std::string quote_for_shell(std::string_view path, std::string_view argument);

// ---- Recognising our entries --------------------------------------------------------------

[[nodiscard]] bool is_own_agent_command(std::string_view text, std::string_view id);
[[nodiscard]] bool is_own_copilot_entry(const Json& entry);
[[nodiscard]] bool is_own_antigravity_group(const Json& group);
[[nodiscard]] bool is_generated(std::string_view text);
// The list without our entries for `id` (a group that also holds others keeps those).
[[nodiscard]] Json remove_entries(const Json& list, std::string_view id);

// ---- Plans --------------------------------------------------------------------------------

// The generated text of a plugin file (the hook program path written as a JSON string literal).
[[nodiscard]] std::string opencode_plugin(std::string_view hook_program);
[[nodiscard]] std::string amp_plugin(std::string_view hook_program);
[[nodiscard]] std::string hermes_plugin_module(std::string_view hook_program);
[[nodiscard]] std::string hermes_plugin_manifest();

// One plan per target file, in target order.
[[nodiscard]] std::vector<config_file::Plan> write_plugin_sources(Kind kind, const std::filesystem::path& home,
                                                                  std::string_view hook_program, bool install);

// The nine rows of agent_hooks_list, in listing order:
// {"id", "name", "installed", "path", "hookReady", "approvals", "note"}.
[[nodiscard]] Json describe();

// ---- Command bodies -----------------------------------------------------------------------

// agent_hooks_list (main thread): the rows of describe(). Never fails.
[[nodiscard]] std::expected<Json, std::string> agent_hooks_list();
// agent_hooks_status (main thread): {"integration_claude", "agent_<id>"...} -> bool. Never fails.
[[nodiscard]] std::expected<Json, std::string> agent_hooks_status();
// agent_hooks_preview {agent, install} (main thread): {"diff", "backup", "path", "fingerprint"}.
[[nodiscard]] std::expected<Json, std::string> agent_hooks_preview(const std::string& agent, bool install);
// agent_hooks_apply {agent, install, fingerprint} (task): the backups made, joined by line feeds.
[[nodiscard]] std::expected<Json, std::string> agent_hooks_apply(const std::string& agent, bool install,
                                                                 const std::string& fingerprint);

}  // namespace pimu::agents
