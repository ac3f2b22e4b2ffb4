// The ways the agent's tools run programs: a command with a time limit and a cap on the answer
// (run_limited), a helper program's output as text (run_capture), and the two tools that run code
// the model wrote, run_shell and run_applescript. Every child gets an argument vector, never a
// shell line (except the shell command that is run_shell's job), and a time limit that ends its
// whole process group.
//
// All of it blocks the calling thread: call it on a tool call's worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "core/procs.hpp"

namespace pimu::agent::mac {

struct RunnerLimits {
    std::chrono::seconds shell_time{30};
    std::size_t shell_bytes = 8192;
    // What each stream of a child may fill in memory before the answer is cut.
    std::size_t capture_bytes = 65536;
    // A helper program that answers a question (battery, clipboard, volume...) gets this long.
    std::chrono::seconds helper_time{10};
};

// The model-service keys that never reach a command the model wrote.
inline constexpr std::string_view model_service_keys[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                                                          "GOOGLE_API_KEY"};

// An AppleScript string literal: backslashes doubled, double quotes escaped, the whole quoted.
[[nodiscard]] std::string applescript_string(std::string_view text);

// The text cut to at most `cap` bytes at a character boundary, with a line break and
// "… (cut: N more bytes)" when anything was dropped.
[[nodiscard]] std::string cut_output(std::string_view text, std::size_t cap);

// Turns a runner outcome into the tool's answer: "Stopped after S s: it was taking too long.",
// "Couldn't start it: …", "Exit code N: …", the output with an "[stderr]" part, or
// "Done (no output).".
[[nodiscard]] ToolResult limited_answer(const procs::RunResult& outcome, std::chrono::seconds limit, std::size_t cap);

// Runs the command with the limits and answers as limited_answer does.
[[nodiscard]] ToolResult run_limited(const procs::Command& command, std::chrono::seconds limit, std::size_t cap,
                                     std::size_t capture_bytes = RunnerLimits{}.capture_bytes);

// A helper program's standard output, decoded (invalid bytes replaced) and trimmed; the empty
// text when it cannot start or runs out of time. Exit status and error output are not looked at.
[[nodiscard]] std::string run_capture(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::seconds limit = RunnerLimits{}.helper_time);

// The login shell that runs a model's command: zsh when it is installed, else bash; "-lc" and the
// command, in the home folder, with this process's environment minus the model-service keys.
[[nodiscard]] procs::Command shell_command(std::string_view command);

// The safety guard first ("Refused: …"), then the command through run_limited. A command that
// holds a NUL byte is refused before anything else: the shell would see only its head.
[[nodiscard]] ToolResult run_shell(std::string_view command, const RunnerLimits& limits = {});

// The safety guard first, then "AppleScript isn't available on this system.": Linux has no
// AppleScript host.
[[nodiscard]] ToolResult run_applescript(std::string_view script);

}  // namespace pimu::agent::mac
