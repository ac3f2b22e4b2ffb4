#include "island/opening.hpp"

#include <thread>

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

}  // namespace

void activate_terminal(platform::WindowActivator* activator, const std::vector<std::int32_t>& ancestors,
                       const std::optional<std::string>& path) {
    auto table = pipe::process_ancestry();
    for (auto pid : ancestors) {
        if (!activator)
            break;
        auto it = table.find(pid);
        if (it == table.end())
            continue;
        if (activator->activate_window_of(pid)) {
            append_log("open terminal: activated " + it->second.command);
            return;
        }
    }
    (void)platform::open_in_editor(path);
}

commands::Result open_session(commands::Call& call) {
    auto path = optional_text(call, "path");
    if (auto session = optional_text(call, "sessionId")) {
        std::optional<std::vector<std::int32_t>> ancestors;
        if (auto registry = call.app().state<pipe::SessionProcesses>())
            ancestors = registry->ancestors(*session);
        if (ancestors && !ancestors->empty()) {
            std::thread([activator = call.app().state<platform::WindowActivator>(), list = std::move(*ancestors),
                         path] {
                activate_terminal(activator.get(), list, path);
            }).detach();
            return commands::Output::json(true);
        }
    }
    return commands::Output::json(platform::open_in_editor(path));
}

commands::Result open_in_vscode(commands::Call& call) {
    return commands::Output::json(platform::open_in_editor(optional_text(call, "path")));
}

commands::Result open_file_in_vscode(commands::Call& call) {
    return commands::Output::json(platform::open_file_in_editor(call.text("path")));
}

}  // namespace pimu::opening
