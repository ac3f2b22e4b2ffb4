/*
 * Answers the page commands that bring a session's window forward or open a folder or file in the
 * editor. open_session takes the process ids the hook server recorded for the session and has
 * activate_terminal try them in order; when no window comes forward, the path goes to the editor
 * instead. Editor outcomes from all three commands pass through editor_answer.
 */
#include "island/opening.hpp"

#include <filesystem>

#include "core/i18n.hpp"
#include "core/log.hpp"
#include "island/pipe.hpp"
#include "platform/opener.hpp"
#include "platform/window_activator.hpp"

namespace pimu::opening {

namespace {

std::optional<std::string> optional_text(const commands::Call& call, std::string_view key) {
    if (!call.has(key))
        return std::nullopt;
    return call.text(key);
}

// True when the editor took the target, false when the desktop's opener did or the path was
// refused; an error the page shows when nothing answered, which the log names too.
commands::Result editor_answer(platform::EditorOpen opened, const std::optional<std::string>& folder) {
    if (opened == platform::EditorOpen::Editor)
        return commands::Output::json(true);
    if (opened != platform::EditorOpen::Nothing)
        return commands::Output::json(false);
    // Without a folder there is no path to name in the message; this test also guards the
    // dereferences of `folder` below.
    if (!folder || folder->empty()) {
        append_log("open: Visual Studio Code is not installed");
        return std::unexpected(i18n::translate("Visual Studio Code isn't installed."));
    }
    append_log("open: neither Visual Studio Code nor a file manager answered for " + *folder);
    return std::unexpected(i18n::translate(
        "Neither Visual Studio Code nor a file manager answered. The folder is {path}", {{"path", *folder}}));
}

}  // namespace

std::optional<platform::EditorOpen> activate_terminal(platform::WindowActivator* activator,
                                                      const std::vector<std::int32_t>& ancestors,
                                                      const std::optional<std::string>& path) {
    // Read afresh, since the ids were recorded at an earlier hook call and some processes may have
    // ended: with {410, 300} and 410 gone, 300 is tried next.
    auto table = pipe::process_ancestry();
    for (auto pid : ancestors) {
        if (!activator)
            break;
        auto it = table.find(pid);
        if (it == table.end())
            continue;
        if (activator->activate_window_of(pid)) {
            append_log("open terminal: activated " + it->second.command);
            return std::nullopt;
        }
    }
    return platform::open_in_editor(path);
}

commands::Result open_session(commands::Call& call) {
    auto path = optional_text(call, "path");
    if (auto session = optional_text(call, "sessionId")) {
        std::optional<std::vector<std::int32_t>> ancestors;
        // An unknown or ended session has no entry, so it falls through to the editor below.
        if (auto registry = call.app().state<pipe::SessionProcesses>())
            ancestors = registry->ancestors(*session);
        if (ancestors && !ancestors->empty()) {
            auto activator = call.app().state<platform::WindowActivator>();
            auto opened = activate_terminal(activator.get(), *ancestors, path);
            // An empty `opened` means success here: a window was activated.
            return opened ? editor_answer(*opened, path) : commands::Output::json(true);
        }
    }
    return editor_answer(platform::open_in_editor(path), path);
}

commands::Result open_in_vscode(commands::Call& call) {
    auto path = optional_text(call, "path");
    return editor_answer(platform::open_in_editor(path), path);
}

commands::Result open_file_in_vscode(commands::Call& call) {
    auto file = call.text("path");
    // Only the error message uses the parent folder: "/home/a/x.cpp" gives "/home/a", while a bare
    // "x.cpp" gives an empty one and so the shorter message.
    return editor_answer(platform::open_file_in_editor(file), std::filesystem::path(file).parent_path().string());
}

}  // namespace pimu::opening
