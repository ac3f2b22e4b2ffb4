// One turn of the real Claude Code CLI for the end-to-end tests, in a network namespace that has
// only loopback, next to the loopback Messages API (fake_messages_api.mjs), with Claude Code's
// hooks as the test installed them in its temporary HOME.
#pragma once

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/hook_paths.hpp"
#include "island/hook_install.hpp"
#include "island/hooks.hpp"
#include "platform/headless/shell.hpp"

#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/tree_paths.hpp"

namespace pimu::test {

inline const std::filesystem::path claude_cli = std::filesystem::path(source_dir()) / "tools/node_modules/.bin/claude";
inline const std::filesystem::path fake_messages_api =
    std::filesystem::path(source_dir()) / "tests/e2e/fake_messages_api.mjs";

// Claude Code's hooks written into the temporary HOME as the settings window's "Back up and
// write" leaves them, pointing at the hook program in the data folder.
inline void install_claude_code_hooks() {
    auto preview = hooks::hooks_preview(true);
    ASSERT_TRUE(preview) << preview.error();
    auto applied = hooks::hooks_apply(true, (*preview)["fingerprint"].get<std::string>(), [](auto&) {});
    ASSERT_TRUE(applied) << applied.error();
}

// The hook program copied into the data folder.
inline void install_hook_program() {
    hook_install::install({std::filesystem::path(binary_dir()) / "pimu-hook"}, hook_paths::hook_path());
}

// The application running on the headless shell (with its island window) in `app`; the start-up
// step that would install the hook program again is left out.
inline void run_app_on_headless_shell(platform::headless::Shell& shell, std::thread& app, std::chrono::seconds limit) {
    shell.add_window("island");
    app::Options options;
    options.supplied["install the hook program"] = [](app::Context&) -> std::expected<void, std::string> { return {}; };
    auto ready = std::make_shared<std::promise<void>>();
    auto running = ready->get_future();
    options.on_running = [ready](platform::Shell&) { ready->set_value(); };
    app = std::thread([&shell, options]() mutable { app::run_app(shell, std::move(options)); });
    ASSERT_EQ(running.wait_for(limit), std::future_status::ready);
}

// The hook program copied into the data folder and Claude Code's hooks pointing at it, then the
// application running as above.
inline void run_app_with_claude_code_hooks(platform::headless::Shell& shell, std::thread& app,
                                           std::chrono::seconds limit) {
    install_hook_program();
    install_claude_code_hooks();
    if (::testing::Test::HasFatalFailure())
        return;
    run_app_on_headless_shell(shell, app, limit);
}

// One Claude Code turn in a network namespace that has only loopback, next to the fake Messages
// API, which asks for `tool` with `input` once and then ends the turn with a text that quotes the
// tool's result. In print mode (`claude -p`) the CLI ends after the turn; AskUserQuestion is
// offered only in the terminal mode, so that turn runs in a pseudo-terminal and stays open until
// the test ends it. The API's request log goes to api.log.
class ClaudeTurn {
public:
    enum class Mode { print, terminal };
    ClaudeTurn(std::filesystem::path project, const std::string& tool, const nlohmann::ordered_json& input,
               Mode mode = Mode::print)
        : m_project(std::move(project)) {
        std::filesystem::create_directories(m_project);
        auto cli = shell_quoted(claude_cli.string()) + " --model claude-test";
        auto run = mode == Mode::print ? cli + " -p 'do the task' >claude.out 2>claude.err\n"
                                       : "TERM=xterm script -qfec " + shell_quoted(cli + " 'do the task'") +
                                             " /dev/null >claude.out 2>claude.err\n";
        write_text(m_project / "turn.sh",
                   "ip link set lo up\n"
                   "node " +
                       shell_quoted(fake_messages_api.string()) + " api.port unused " + shell_quoted(tool) + " " +
                       shell_quoted(input.dump()) +
                       " 2>api.log &\n"
                       "api=$!\n"
                       "for i in $(seq 400); do [ -s api.port ] && break; sleep 0.05; done\n"
                       "export ANTHROPIC_BASE_URL=http://127.0.0.1:$(cat api.port) ANTHROPIC_API_KEY=sk-test "
                       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 ENABLE_TOOL_SEARCH=false\n" +
                       run + "r=$?\nkill $api\nexit $r\n");
        // `timeout` ends its whole process group when it is ended, the CLI and the API included.
        m_turn.emplace(std::vector<std::string>{
            "sh", "-c", "cd " + shell_quoted(m_project.string()) + " && exec timeout 150 unshare -n sh turn.sh"});
    }

    // The CLI's exit status, once it has ended (`timeout` ends it after 150 s).
    int exit_status() { return m_turn->wait(std::chrono::seconds(200)).value_or(-1); }
    [[nodiscard]] std::string answer() const { return read_text(m_project / "claude.out"); }
    // The tool results the API was sent, one JSON text each.
    [[nodiscard]] std::vector<std::string> tool_results() const {
        std::vector<std::string> found;
        auto text = read_text(m_project / "api.log");
        std::regex line(R"((?:^|\n)tool_result ([^\n]*))");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
            found.push_back((*it)[1]);
        return found;
    }
    [[nodiscard]] std::string transcript() const {
        auto out = read_text(m_project / "claude.out");
        if (out.size() > 3000)
            out = "…" + out.substr(out.size() - 3000);
        return "claude.out: " + out + "\nclaude.err: " + read_text(m_project / "claude.err") +
               "\napi.log: " + read_text(m_project / "api.log");
    }

private:
    std::filesystem::path m_project;
    std::optional<Program> m_turn;
};

// Claude Code in a terminal first asks to pick a look, to trust the folder and to use the API key
// from the environment; these are the answers it keeps once a user has given them.
inline void trust_in_terminal(const std::filesystem::path& project) {
    auto file = std::filesystem::path(std::getenv("HOME")) / ".claude.json";
    auto state = nlohmann::ordered_json::parse(read_text(file), nullptr, false);
    if (!state.is_object())
        state = nlohmann::ordered_json::object();
    state["hasCompletedOnboarding"] = true;
    state["customApiKeyResponses"] = {{"approved", {"sk-test"}}, {"rejected", nlohmann::ordered_json::array()}};
    state["projects"][project.string()]["hasTrustDialogAccepted"] = true;
    write_text(file, state.dump());
}

}  // namespace pimu::test
