/*
 * Takes one tool call from its name and arguments to a result. Executor::execute checks the name,
 * the stop flag, the desktop permission, the setting, the guard for code-running tools and the
 * user's approval, in that order, and then runs the tool, inside an overlay session where one is
 * wanted. A failed check ends the call with a text written for the model, while step lines keep
 * the user informed. card_text words what the user approves, and execute_tool_call puts the parts
 * together from the application's state.
 */
#include "agent/executor.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/approvals.hpp"
#include "agent/card_notes.hpp"
#include "agent/dispatcher.hpp"
#include "agent/guard.hpp"
#include "agent/overlay.hpp"
#include "agent/remembered.hpp"
#include "core/app_handle.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "pages/events.hpp"

namespace pimu::agent {

namespace {

// These answers go to the model and not to the user, so they speak about the user and say what to
// do next.
constexpr std::string_view kStoppedLong =
    "The user stopped you. Stop now: don't call any more tools, just say you stopped.";
constexpr std::string_view kStopped = "The user stopped you. Stop now.";
constexpr std::string_view kMacControlOff = "Acting on this computer is turned off in Settings → Pimu AI.";
constexpr std::string_view kSaidNo = "The user said no. Don't try again unless they ask.";

// The kind is the key that permission_kind returns and the settings pane is opened by; the other
// two only fill in messages.
struct PermissionKind {
    std::string_view kind, display, purpose;
};
constexpr PermissionKind kAccessibility{"accessibility", "Accessibility", "to click, type and move windows for you"};
constexpr PermissionKind kScreen{"screen", "Screen Recording", "to see your screen"};

// A tool that is neither here nor see_screen goes ahead without a permission check in execute, so
// a new tool that clicks, types or moves windows has to be added, and the array's size raised.
constexpr std::array<std::string_view, 9> kNeedsAccessibility = {"scroll",      "click_on",      "hide_app",
                                                                 "type_text",   "press_keys",    "read_screen",
                                                                 "lock_screen", "window_layout", "set_brightness"};

constexpr std::array<std::string_view, 8> kWithoutSession = {
    "remember", "recall", "forget", "remember_last", "find_files", "system_status", "get_clipboard", "list_shortcuts"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string curly(std::string_view s) {
    return fmt::format("“{}”", s);
}

}  // namespace

void emit_step(const App& app, std::string_view text) {
    // The event gets its own copy of the text, so callers may pass a temporary.
    island::emit_to_island(app.shell(), "agent-step", std::string(text));
}

// A missing member, one of another type and a text of blanks alone all give "", so callers can't
// tell them apart.
std::string json_str_arg(const Json& args, std::string_view key) {
    if (!args.is_object())
        return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return {};
    return std::string(text::trim(it->get_ref<const std::string&>()));
}

// The ellipsis comes on top of n: a longer text gives its first n and then "…", while one of
// exactly n stays whole.
std::string cut_text(std::string_view s, std::size_t n) {
    if (text::length(s) <= n)
        return std::string(s);
    return std::string(text::prefix(s, n)) + "…";
}

// Any site not listed is named Google, which agrees with the "google" that card_text puts in for
// an empty one.
std::string_view search_engine_name(std::string_view site) {
    if (site == "bing")
        return "Bing";
    if (site == "youtube")
        return "YouTube";
    if (site == "duckduckgo")
        return "DuckDuckGo";
    if (site == "wikipedia")
        return "Wikipedia";
    if (site == "amazon")
        return "Amazon";
    if (site == "flipkart")
        return "Flipkart";
    return "Google";
}

// Nothing on a card is cut or trimmed where the tool takes its text as given (a line break at the
// end of a typed text is a key press): what the user allows is what the tool receives.
std::string card_text(std::string_view name, const Json& args) {
    // This shorthand trims and is meant for arguments the tool also reads trimmed. Texts the tool
    // gets untouched are read with raw_str_arg below. A branch and its arm in the dispatcher have
    // to use the same reader, or the card would show something other than what runs.
    auto a = [&](std::string_view key) { return json_str_arg(args, key); };
    if (name == "open_app")
        return "Open " + a("name");
    // The host goes first, so that it can be seen even when the address is long.
    if (name == "open_url")
        return "Open " + address_with_host(a("url"));
    if (name == "search_web") {
        std::string site = a("site");
        return fmt::format("Search {} for {}", search_engine_name(site.empty() ? "google" : site), curly(a("query")));
    }
    if (name == "focus_app")
        return fmt::format("Bring {} to the front", a("name"));
    if (name == "open_folder")
        return fmt::format("Open your {} folder", a("folder"));
    if (name == "play_on_youtube")
        return fmt::format("Play {} on YouTube", curly(a("query")));
    if (name == "read_screen")
        return "Read the window in front";
    if (name == "click_on")
        return "Click " + curly(a("target"));
    if (name == "scroll")
        return a("direction") == "up" ? "Scroll up" : "Scroll down";
    if (name == "type_text")
        return "Type " + curly(raw_str_arg(args, "text"));
    if (name == "press_keys")
        return "Press " + a("keys");
    if (name == "forget")
        return "Forget what I know about " + curly(a("about"));
    if (name == "daily_brief")
        return "Read today's calendar and reminders";
    if (name == "get_selection")
        return "Read the selected text";
    if (name == "spotify_play") {
        std::string q = a("query");
        return q.empty() ? "Play Spotify" : fmt::format("Play {} on Spotify", curly(q));
    }
    if (name == "take_screenshot")
        return "Save a screenshot";
    if (name == "see_screen")
        return "Look at your screen (a screenshot goes to the AI)";
    if (name == "set_appearance") {
        // The same three-way choice as set_appearance in the dispatcher: whatever is neither light
        // nor dark is a switch.
        std::string mode = a("mode");
        return mode == "light"  ? "Turn on light mode"
               : mode == "dark" ? "Turn on dark mode"
                                : "Switch dark / light mode";
    }
    if (name == "set_brightness")
        return a("direction") == "down" ? "Brightness down" : "Brightness up";
    if (name == "lock_screen")
        return "Lock the screen";
    if (name == "sleep_display")
        return "Turn the display off";
    if (name == "set_wifi") {
        bool on = args.is_object() && args.contains("on") && args["on"].is_boolean() && args["on"].get<bool>();
        return on ? "Turn Wi-Fi on" : "Turn Wi-Fi off";
    }
    if (name == "window_layout")
        return "Move the front window: " + a("layout");
    if (name == "hide_app")
        return "Hide " + a("name");
    if (name == "quit_app")
        return fmt::format("Quit {} (unsaved work may be lost)", a("name"));
    if (name == "run_shortcut")
        return "Run your shortcut " + curly(a("name"));
    if (name == "create_note") {
        // The body follows after a line break, so the card shows all of it while the step label
        // keeps only the first line, such as "New note “Milk”:".
        std::string body = raw_str_arg(args, "body");
        return "New note " + curly(a("title")) + (body.empty() ? "" : ":\n" + body);
    }
    if (name == "create_reminder") {
        std::string due = a("due");
        return "Remind you: " + curly(a("title")) + (due.empty() ? "" : " at " + due);
    }
    if (name == "create_event")
        return fmt::format("Add {} to your calendar at {}", curly(a("title")), a("start"));
    if (name == "get_clipboard")
        return "Read your clipboard";
    if (name == "set_clipboard")
        return "Copy " + curly(raw_str_arg(args, "text"));
    if (name == "open_file")
        return "Open " + a("path");
    // The line break after the colon matters here and for run_shell: step_label stops at it, so
    // the steps say "Run this AppleScript:" and leave the code to the card.
    if (name == "run_applescript")
        return "Run this AppleScript:\n" + raw_str_arg(args, "script");
    if (name == "run_shell")
        return "Run in Terminal:\n" + a("command");
    // A tool without a wording of its own shows its name with blanks: "list_open_apps" becomes
    // "list open apps".
    std::string plain(name);
    std::replace(plain.begin(), plain.end(), '_', ' ');
    return plain;
}

// The step lines and the overlay show a short label; the card itself shows the whole text.
std::string step_label(std::string_view card) {
    // Without a line break, find gives npos and substr takes the whole text. A "\r\n" break leaves
    // the "\r" at the end, which is removed next.
    std::string_view first = card.substr(0, card.find('\n'));
    if (first.ends_with('\r'))
        first.remove_suffix(1);
    return cut_text(first, step_label_chars);
}

bool runs_without_session(std::string_view name) {
    return in(kWithoutSession, name);
}

// An empty answer means that no desktop permission is needed. The views point at constants, so
// they stay valid.
std::string_view permission_kind(std::string_view name) {
    if (in(kNeedsAccessibility, name))
        return kAccessibility.kind;
    if (name == "see_screen")
        return kScreen.kind;
    return {};
}

// Asks the user, opens the settings pane and then waits on the calling thread until the permission
// is there. Nothing means that the call may go on; a result is the failure to hand back. After the
// card is allowed, the sleeps add up to at most permission_checks times permission_poll.
std::optional<ToolResult> Executor::permission_flow(const App& app, std::string_view, std::string_view kind) const {
    const PermissionKind& k = kind == kScreen.kind ? kScreen : kAccessibility;
    // This refers to the check itself and not to its answer, because the loop below has to ask
    // again each round while the user is in System Settings.
    const auto& check = kind == kScreen.kind ? m_parts.permissions.screen : m_parts.permissions.accessibility;
    // Built up front because three ways out return it: a no on the card, a stop and running out of
    // checks.
    ToolResult refused = ToolResult::fail(fmt::format(
        "macOS hasn't allowed Pimu {} yet. Tell the user to switch it on in System Settings → Privacy & Security, "
        "then ask again.",
        k.display));
    std::string card = fmt::format(
        "Let Pimu use your Mac: it needs {} {}. Allow opens System Settings: switch Pimu on there (in dev mode, the "
        "app "
        "that started Pimu), and Pimu carries on by itself.",
        k.display, k.purpose);
    if (!m_parts.approvals->request(app, fmt::format("permission-{}", k.kind), card, /*dangerous=*/true,
                                    Always::not_offered))
        return refused;
    m_parts.permissions.open_pane(k.kind);
    emit_step(app, fmt::format("Waiting for {}…", k.display));
    for (int i = 0; i < m_parts.timing.permission_checks; ++i) {
        // The check comes before the stop test and the sleep, so a permission that is already on
        // ends the wait at once. A stop is noticed after one sleep at the latest.
        if (check()) {
            emit_step(app, fmt::format("✓ {} allowed", k.display));
            return std::nullopt;
        }
        if (STOP_REQUESTED.load(std::memory_order_acquire))
            return refused;
        std::this_thread::sleep_for(m_parts.timing.permission_poll);
    }
    emit_step(app, fmt::format("✕ {} not allowed", k.display));
    return refused;
}

ToolResult Executor::execute(const App& app, std::string_view name, const Json& args) const {
    // 1-2. A known tool, and no stop from the user.
    const ToolSpec* row = find_tool(name);
    if (!row)
        return ToolResult::fail(fmt::format("There is no tool named {}.", name));
    if (STOP_REQUESTED.load(std::memory_order_acquire))
        return ToolResult::fail(std::string(kStoppedLong));

    // 3. Desktop permissions.
    std::string_view kind = permission_kind(name);
    // The live check runs only for a tool that needs the permission, and no card appears when it
    // is already there. A permission gained in the flow doesn't replace the tool's own approval,
    // which is still asked for below.
    if (kind == kAccessibility.kind && !m_parts.permissions.accessibility()) {
        if (auto failed = permission_flow(app, name, kind))
            return *failed;
    } else if (kind == kScreen.kind && !m_parts.permissions.screen()) {
        if (auto failed = permission_flow(app, name, kind))
            return *failed;
    }

    // 4. The Mac-control setting.
    if (!m_parts.agent_enabled())
        return ToolResult::fail(std::string(kMacControlOff));

    // 5-7. Card text, the guard, the step label.
    std::string card = card_text(name, args);
    Refusal refusal;
    // The guard comes before the approval, so a command it refuses gets no card and the user can't
    // allow it by mistake. For other tools the refusal stays empty.
    if (name == "run_shell")
        refusal = check_command_safety(json_str_arg(args, "command"));
    else if (name == "run_applescript")
        refusal = check_script_safety(json_str_arg(args, "script"));
    if (refusal) {
        emit_step(app, fmt::format("✕ Refused: {}", *refusal));
        return ToolResult::fail(fmt::format(
            "Refused, and it will be refused every time: {} Tell the user why; don't try another way around it.",
            *refusal));
    }
    // Taken from the same card text, so the step lines, the overlay and the card name the action
    // alike.
    std::string label = step_label(card);

    // 8. Approval by level; "Always" only where it allows no more than the card shows.
    if (row->level != 0) {
        // Level 0 skips this block and runs without asking. Level 2 marks the card as dangerous,
        // and any other level asks with a plain one.
        Always always = always_covers(name, args, home_dir()) ? Always::offered : Always::not_offered;
        if (!m_parts.approvals->request(app, name, card, row->level == 2, always, tool_call_notes(name, args))) {
            emit_step(app, fmt::format("✕ {}", label));
            return ToolResult::fail(std::string(kSaidNo));
        }
    }

    // 9-10. Run, inside an overlay session unless the tool needs none.
    emit_step(app, label + "…");
    // The stop flag is read once more, since the user may have stopped the agent while the card
    // was open. An exception from the runner becomes a failed result, so the end of the session
    // and the closing step below still follow.
    auto run = [&]() -> ToolResult {
        if (STOP_REQUESTED.load(std::memory_order_acquire))
            return ToolResult::fail(std::string(kStopped));
        try {
            return m_parts.runner(app, name, args);
        } catch (const std::exception& e) {
            append_log(fmt::format("agent: {} failed: {}", name, e.what()));
            return ToolResult::fail(fmt::format("{} failed: {}", name, e.what()));
        }
    };
    ToolResult result;
    // The session pointer may be null, and the tool then runs without the overlay.
    if (runs_without_session(name) || !m_parts.session) {
        result = run();
    } else {
        // begin_session and schedule_end belong together. No return may come between them, or the
        // session would be left without its end.
        m_parts.session->begin_session();
        m_parts.session->set_status(label);
        result = run();
        m_parts.session->schedule_end();
    }

    // 11. The closing step.
    emit_step(app, fmt::format("{} {}", result.error ? "✕" : "✓", label));
    return result;
}

ToolResult default_tool_runner(const App& app, std::string_view name, const Json& args) {
    // These tools are answered before run_computer_tool, which would tell the model that they
    // don't exist.
    if (is_chat_level_tool(name))
        return ToolResult::fail(fmt::format("{} is not built yet", name));
    return run_computer_tool(app, name, args);
}

ToolResult execute_tool_call(const App& app, std::string_view name, const Json& args) {
    // The session stays alive for the call even when the application ends meanwhile.
    auto session = app.state<overlay::Session>();
    // The parts carry only the plain pointer, so this local has to live until execute returns.
    auto held = approvals(app);
    // The values go in by position and have to follow the order of the fields in Parts. The lambda
    // asks for the setting when execute gets to that check, so it is looked up anew for each call.
    Executor::Parts parts{
        held.get(), session.get(), default_tool_runner, {}, [] { return settings::load_settings().agentEnabled; }, {}};
    // A registered setup replaces the runner and the permission checks only; approvals, session,
    // timing and the setting stay as they are above.
    if (auto setup = app.state<ExecutorSetup>()) {
        parts.runner = setup->runner;
        parts.permissions = setup->permissions;
    }
    return Executor(std::move(parts)).execute(app, name, args);
}

}  // namespace pimu::agent
