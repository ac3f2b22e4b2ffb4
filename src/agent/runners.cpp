/*
 * Runs shell commands and helper programs as child processes with a time limit and turns what they
 * did into text or a ToolResult. A shell command passes the NUL check and the safety guard, is
 * wrapped for the login shell with a filtered environment, and then goes through run_limited,
 * whose outcome limited_answer puts into words. Helper programs take the shorter path through
 * run_capture, which keeps only standard output. Scripts get the same two checks but are not
 * executed.
 */
#include "agent/runners.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "agent/guard.hpp"
#include "core/data_dir.hpp"
#include "core/text.hpp"

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

namespace pimu::agent::mac {

namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

bool blank(std::string_view text) {
    return text::trim_lossy(text).empty();
}

// The "=" must follow the name directly, so OPENAI_API_KEY=x matches but OPENAI_API_KEY_FILE=x
// does not. The size test comes first to keep the index in range.
bool is_model_service_key(std::string_view entry) {
    for (std::string_view key : model_service_keys)
        if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=')
            return true;
    return false;
}

// Built afresh for each command, so later changes to the environment are seen; environ may be null
// after clearenv.
std::vector<std::string> environment_without_keys() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (!is_model_service_key(*e))
            env.emplace_back(*e);
    return env;
}

std::string login_shell() {
    for (const char* zsh : {"/bin/zsh", "/usr/bin/zsh"})
        if (::access(zsh, X_OK) == 0)
            return zsh;
    return "/bin/bash";
}

ToolResult refused_nul() {
    return ToolResult::fail("Refused: it holds a NUL byte, which would hide the rest of it.");
}

}  // namespace

// Going byte by byte is fine for UTF-8, whose multi-byte characters never contain the bytes of a
// quote or backslash.
std::string applescript_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string cut_output(std::string_view text, std::size_t cap) {
    if (text.size() <= cap)
        return std::string(text);
    std::size_t cut = cap;
    // text[cut] is the first byte dropped; while it continues a character, the cut moves back to
    // that character's start. With "abé" (4 bytes) and a cap of 3, "ab" is kept and 2 bytes are
    // reported. The notice itself comes on top of the cap.
    while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut])))
        --cut;
    return fmt::format("{}\n… (cut: {} more bytes)", text.substr(0, cut), text.size() - cut);
}

ToolResult limited_answer(const procs::RunResult& outcome, std::chrono::seconds limit, std::size_t cap) {
    if (std::holds_alternative<procs::TimedOut>(outcome))
        return ToolResult::fail(fmt::format("Stopped after {} s: it was taking too long.", limit.count()));
    if (const auto* failed = std::get_if<procs::StartFailed>(&outcome))
        return ToolResult::fail(fmt::format("Couldn't start it: {}", failed->error));
    const auto& done = std::get<procs::Finished>(outcome);
    // The cap applies to each stream separately, so an answer with error output can be about twice
    // as long. Decoding first gives cut_output valid UTF-8 to find boundaries in.
    std::string combined = cut_output(text::lossy_utf8(done.out), cap);
    if (!blank(done.err))
        combined += "\n[stderr] " + cut_output(text::lossy_utf8(done.err), cap);
    if (!done.status.success()) {
        // -1 stands in when the status carries no exit code.
        int code = done.status.code().value_or(-1);
        return ToolResult::fail(fmt::format("Exit code {}: {}", code, blank(combined) ? "no output" : combined));
    }
    return ToolResult::ok(blank(combined) ? "Done (no output)." : combined);
}

ToolResult run_limited(const procs::Command& command, std::chrono::seconds limit, std::size_t cap,
                       std::size_t capture_bytes) {
    return limited_answer(procs::run_with_timeout(command, limit, capture_bytes), limit, cap);
}

// An empty result can also mean that the program printed nothing; callers cannot tell this from a
// failure.
std::string run_capture(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
    auto outcome = procs::run_with_timeout({.program = program, .args = args}, limit, RunnerLimits{}.capture_bytes);
    const auto* done = std::get_if<procs::Finished>(&outcome);
    return done ? text::trim_lossy(text::lossy_utf8(done->out)) : std::string();
}

procs::Command shell_command(std::string_view command) {
    return {.program = login_shell(),
            .args = {"-lc", std::string(command)},
            .env = environment_without_keys(),
            .cwd = home_dir()};
}

ToolResult run_shell(std::string_view command, const RunnerLimits& limits) {
    if (command.find('\0') != std::string_view::npos)
        return refused_nul();
    if (auto reason = check_command_safety(command))
        return ToolResult::fail(fmt::format("Refused: {}", *reason));
    return run_limited(shell_command(command), limits.shell_time, limits.shell_bytes, limits.capture_bytes);
}

ToolResult run_applescript(std::string_view script) {
    if (script.find('\0') != std::string_view::npos)
        return refused_nul();
    // The guard still runs first, so a forbidden script is answered with the reason for its
    // refusal.
    if (auto reason = check_script_safety(script))
        return ToolResult::fail(fmt::format("Refused: {}", *reason));
    return ToolResult::fail("AppleScript isn't available on this system.");
}

}  // namespace pimu::agent::mac
