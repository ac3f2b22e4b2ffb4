// Jumping from the island to where a coding agent runs: the terminal or editor window that hosts
// a session is brought to the front, or the session's folder is opened in the code editor; and
// opening a folder or a single file in the editor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pages/commands.hpp"
#include "platform/opener.hpp"
#include "platform/window_activator.hpp"

namespace pimu::opening {

// The search behind open_session: the first of the session's host processes (nearest first) that
// owns a window gets it activated, logged as "open terminal: activated <program>", and the answer is
// none; when none does, the folder goes to the editor and the answer is what took it. `activator`
// is the application's platform::WindowActivator, null without a desktop.
std::optional<platform::EditorOpen> activate_terminal(platform::WindowActivator* activator,
                                                      const std::vector<std::int32_t>& ancestors,
                                                      const std::optional<std::string>& path);

// Bodies (tasks: the desktop's opener is given time to answer); each answers a boolean, or an
// error when neither the editor nor the desktop's opener answered.
commands::Result open_session(commands::Call& call);
commands::Result open_in_vscode(commands::Call& call);
commands::Result open_file_in_vscode(commands::Call& call);

}  // namespace pimu::opening
