/*
 * Turns the name a user says into an application name, asks the computer to act on it, and words
 * the outcome for the model. Each tool that takes a name goes through on_app, which tries the
 * alias first and may try the typed name second. Opening and focusing share one more step that
 * turns away a blank name. Failures come back as values and are worded in app_failure, while
 * success texts use the name the computer returned.
 */
#include "agent/tools_apps.hpp"

#include <functional>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/text.hpp"

namespace pimu::agent {

namespace {

// Keys must be written in lower case, since they are compared with lower-cased input and a key
// with a capital would never match.
struct Alias {
    std::string_view key, app;
};
// Several keys may lead to one application. The table is searched from the top and the first equal
// key wins; only whole names match, so "code editor" does not find "code".
constexpr Alias kAliases[] = {
    {"cmd", "Terminal"},
    {"shell", "Terminal"},
    {"terminal", "Terminal"},
    {"command prompt", "Terminal"},
    {"code", "Visual Studio Code"},
    {"vscode", "Visual Studio Code"},
    {"vs code", "Visual Studio Code"},
    {"visual studio code", "Visual Studio Code"},
    {"mail", "Mail"},
    {"email", "Mail"},
    {"word", "Microsoft Word"},
    {"excel", "Microsoft Excel"},
    {"powerpoint", "Microsoft PowerPoint"},
    {"files", "Finder"},
    {"finder", "Finder"},
    {"explorer", "Finder"},
    {"file explorer", "Finder"},
    {"music", "Music"},
    {"itunes", "Music"},
    {"apple music", "Music"},
    {"notes", "Notes"},
    {"camera", "Photo Booth"},
    {"webcam", "Photo Booth"},
    {"photo booth", "Photo Booth"},
    {"chrome", "Google Chrome"},
    {"google", "Google Chrome"},
    {"google chrome", "Google Chrome"},
    {"safari", "Safari"},
    {"browser", "Safari"},
    {"internet", "Safari"},
    {"settings", "System Settings"},
    {"preferences", "System Settings"},
    {"system settings", "System Settings"},
    {"system preferences", "System Settings"},
    {"messages", "Messages"},
    {"imessage", "Messages"},
    {"calendar", "Calendar"},
    {"whatsapp", "WhatsApp"},
    {"calculator", "Calculator"},
};

// The word with its first character upper-cased (Unicode's simple mapping), the rest unchanged.
std::string capitalise_first(const std::string& word) {
    // After the decoding step, i is the offset where the rest of the word begins. Cutting there
    // and not after one byte keeps a multi-byte first letter whole, so "élan" becomes "Élan".
    std::size_t i = 0;
    char32_t first = text::next(word, i);
    return text::encode(std::u32string(1, static_cast<char32_t>(u_toupper(static_cast<UChar32>(first))))) +
           word.substr(i);
}

}  // namespace

// For example, "vs code app" loses its suffix and becomes "Visual Studio Code" through the table,
// while "my player" is not listed and becomes "My Player".
std::string app_aliases(std::string_view name) {
    std::string trimmed(text::trim(name));
    // The space in the suffix matters: "whatsapp" and a bare "app" are left whole. The loop
    // handles repeats, so "mail app app" comes down to "mail".
    while (trimmed.ends_with(" app"))
        trimmed.resize(trimmed.size() - 4);
    // The lower-cased form is a separate string used just for the lookup. The fallback below works
    // on the original, so capitals inside a word survive: "myTool" becomes "MyTool".
    std::string key = text::lower(trimmed);
    for (const auto& a : kAliases)
        if (a.key == key)
            return std::string(a.app);
    // Words are joined with one space, whatever whitespace stood between them, and a blank name
    // gives an empty string.
    std::string out;
    for (const auto& word : text::split_whitespace(trimmed))
        out += (out.empty() ? "" : " ") + capitalise_first(word);
    return out;
}

}  // namespace pimu::agent

namespace pimu::agent::mac {

namespace {

std::string quoted(std::string_view name) {
    return fmt::format("“{}”", name);
}

// The answer for a failure of the computer's app operations.
ToolResult app_failure(const platform::AppError& e, std::string_view typed, std::string_view app) {
    // A missing application is reported by the words the user typed, not by the alias, so the
    // answer matches what they asked for. A missing window names the resolved application.
    switch (e.kind) {
        case platform::AppFailure::NotInstalled:
            return ToolResult::fail(fmt::format("No app called {} is installed.", quoted(typed)));
        case platform::AppFailure::NoWindow:
            return ToolResult::fail(fmt::format("{} has no open window.", app));
        // Leaves the switch for the shared return, which passes on the computer's own text.
        case platform::AppFailure::Failed:
            break;
    }
    return ToolResult::fail(e.text);
}

// The alias first; when the computer knows no application by it, the name as typed ("files"
// means the file manager here, whose name is not the alias table's "Finder").
std::expected<std::string, platform::AppError> on_app(
    std::string_view name, const std::function<std::expected<std::string, platform::AppError>(std::string_view)>& op) {
    std::string app = app_aliases(name);
    // The operation can run twice for one request, but the second run happens only after the first
    // reported that no such application is installed.
    auto done = op(app);
    std::string typed(text::trim(name));
    // Other failures, such as a missing window, are kept as they are. If the typed text equals the
    // alias result, a retry would repeat the same call, so it is skipped. When the retry also
    // fails, its error replaces the first one.
    if (!done && done.error().kind == platform::AppFailure::NotInstalled && typed != app && !typed.empty())
        done = op(typed);
    return done;
}

// The application open_app raised or started, or the tool's failure.
std::expected<std::string, ToolResult> raise_or_start(platform::Computer& computer, std::string_view name) {
    std::string_view typed = text::trim(name);
    // Answers with a question before the computer is asked to open a blank name.
    if (typed.empty())
        return std::unexpected(ToolResult::fail("Which app?"));
    // Capturing by reference is fine because on_app runs the callback before it returns and does
    // not keep it.
    auto opened = on_app(name, [&](std::string_view app) { return computer.open_app(app); });
    if (!opened)
        return std::unexpected(app_failure(opened.error(), typed, app_aliases(name)));
    return *opened;
}

}  // namespace

// Shares its whole path with focus_app, including the computer's open operation; only the success
// sentence differs.
ToolResult open_app(platform::Computer& computer, std::string_view name) {
    auto app = raise_or_start(computer, name);
    return app ? ToolResult::ok(fmt::format("Opened {}.", *app)) : app.error();
}

ToolResult focus_app(platform::Computer& computer, std::string_view name) {
    auto app = raise_or_start(computer, name);
    return app ? ToolResult::ok(fmt::format("{} is in front.", *app)) : app.error();
}

ToolResult hide_app(platform::Computer& computer, std::string_view name) {
    auto hidden = on_app(name, [&](std::string_view app) { return computer.hide_app(app); });
    if (!hidden)
        return app_failure(hidden.error(), text::trim(name), app_aliases(name));
    return ToolResult::ok(fmt::format("Hid {}.", *hidden));
}

// Follows the same pattern as hide_app. The success text rests entirely on what the computer's
// quit operation reports.
ToolResult quit_app(platform::Computer& computer, std::string_view name) {
    auto quit = on_app(name, [&](std::string_view app) { return computer.quit_app(app); });
    if (!quit)
        return app_failure(quit.error(), text::trim(name), app_aliases(name));
    return ToolResult::ok(fmt::format("Quit {}.", *quit));
}

ToolResult list_open_apps(platform::Computer& computer) {
    auto listed = computer.list_open_apps();
    // The reason for a missing list reaches the model as ordinary text, without the error mark.
    return ToolResult::ok(listed ? *listed : listed.error());
}

}  // namespace pimu::agent::mac
