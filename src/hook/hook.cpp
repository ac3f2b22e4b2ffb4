#include "hook/hook.hpp"

#include <array>
#include <cctype>
#include <cstdint>

#include <cstdio>

#include "core/text.hpp"

namespace pimu::hook {

namespace {

// The agents' own event names (argument or input) and their Claude Code spelling.
struct EventName {
    std::string_view from, to;
};
constexpr std::array<EventName, 16> event_names{{
    {"sessionStart", "SessionStart"},
    {"sessionEnd", "SessionEnd"},
    {"userPromptSubmitted", "UserPromptSubmit"},
    {"beforeSubmitPrompt", "UserPromptSubmit"},
    {"PreInvocation", "UserPromptSubmit"},
    {"preToolUse", "PreToolUse"},
    {"postToolUse", "PostToolUse"},
    {"postToolUseFailure", "PostToolUseFailure"},
    {"permissionRequest", "PermissionRequest"},
    {"agentStop", "Stop"},
    {"stop", "Stop"},
    {"notification", "Notification"},
    {"BeforeTool", "PreToolUse"},
    {"AfterTool", "PostToolUse"},
    {"BeforeAgent", "UserPromptSubmit"},
    {"AfterAgent", "Stop"},
}};

// Told to the agent on a refusal when Pimu sends no text of its own (Pimu sends it in the person's
// language; this program carries no catalog).
constexpr std::string_view denied_message = "Denied from the Pimu island.";
constexpr std::size_t max_reason_bytes = 1024;

bool valid_agent_id(std::string_view id) {
    if (id.empty() || id.size() > 24)
        return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

bool valid_session_id(const Json& v) {
    if (!v.is_string())
        return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 128)
        return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

std::string text_of(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string env_of(const Surroundings& s, const std::string& name) {
    auto it = s.env.find(name);
    return it == s.env.end() ? std::string() : it->second;
}

// Agents that spell their fields their own way: bring them to the keys Pimu reads.
void normalise_fields(std::string_view agent, Json& call) {
    if (agent == "cursor") {
        if (!call.contains("session_id") && call.contains("conversation_id"))
            call["session_id"] = call["conversation_id"];
        auto roots = call.find("workspace_roots");
        if (!call.contains("cwd") && roots != call.end() && roots->is_array() && !roots->empty() &&
            roots->front().is_string())
            call["cwd"] = roots->front();
    }
    if (agent == "copilot") {
        if (!call.contains("session_id") && call.contains("sessionId"))
            call["session_id"] = call["sessionId"];
        if (!call.contains("tool_name") && call.contains("toolName"))
            call["tool_name"] = call["toolName"];
        // Its permission request names the arguments "toolInput", its other hooks "toolArgs".
        auto args = call.find("toolInput");
        if (args == call.end())
            args = call.find("toolArgs");
        if (!call.contains("tool_input") && args != call.end()) {
            if (args->is_object()) {
                call["tool_input"] = *args;
            } else if (args->is_string()) {
                auto parsed = Json::parse(args->get<std::string>(), nullptr, false);
                if (parsed.is_object())
                    call["tool_input"] = std::move(parsed);
            }
        }
    }
}

// Cuts a text to at most `bytes`, on a UTF-8 character boundary, and marks the cut with an ellipsis.
void cut_text(Json& v, std::size_t bytes) {
    auto& s = v.get_ref<std::string&>();
    if (s.size() <= bytes)
        return;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    s.resize(end);
    s += "…";
}

void cut_texts(Json& v, std::size_t bytes) {
    if (v.is_string())
        cut_text(v, bytes);
    else if (v.is_structured())
        for (auto& child : v)
            cut_texts(child, bytes);
}

// "always" covers what the card showed and no more. For Bash that is the one command, as the
// rule's content (Claude Code matches it against the whole command), never Claude Code's own
// suggestions, which cover each part of a chain or a whole prefix ("npm run *"). A command a rule
// cannot stand for exactly gets no rule, so the answer allows this call only: one cut to fit the
// line, or one holding "*", which Claude Code reads in a rule as a wildcard.
std::optional<Json> command_rule(const Json& call) {
    if (call.value("nimbar_diff_truncated", false))
        return std::nullopt;
    auto input = call.find("tool_input");
    if (input == call.end() || !input->is_object())
        return std::nullopt;
    std::string command = text_of(*input, "command");
    if (command.find_first_not_of(" \t\r\n") == std::string::npos || command.find('*') != std::string::npos)
        return std::nullopt;
    return Json{{"toolName", "Bash"}, {"ruleContent", std::move(command)}};
}

// A suggestion that only narrows what the agent may do: a rule that denies or asks. Every other
// kind (allowing rules, which name a whole tool, folder or host; a mode such as acceptEdits; added
// folders) reaches beyond the one call on the card.
bool only_narrows(const Json& suggestion) {
    if (!suggestion.is_object() || text_of(suggestion, "type") != "addRules")
        return false;
    std::string behavior = text_of(suggestion, "behavior");
    return behavior == "deny" || behavior == "ask";
}

// The updated permissions an "always" answer carries; empty when it allows this call only.
Json always_permissions(const Json& call) {
    Json kept = Json::array();
    if (text_of(call, "tool_name") == "Bash") {
        if (auto rule = command_rule(call))
            kept.push_back(Json{{"type", "addRules"},
                                {"rules", Json::array({std::move(*rule)})},
                                {"behavior", "allow"},
                                {"destination", "session"}});
        return kept;
    }
    if (auto suggestions = call.find("permission_suggestions"); suggestions != call.end() && suggestions->is_array())
        for (const auto& s : *suggestions)
            if (only_narrows(s))
                kept.push_back(s);
    return kept;
}

Json permission_output(Json decision) {
    return Json{
        {"hookSpecificOutput", Json{{"hookEventName", "PermissionRequest"}, {"decision", std::move(decision)}}}};
}

Json plain_decision(bool allow, std::string_view reason = denied_message) {
    return allow ? Json{{"behavior", "allow"}} : Json{{"behavior", "deny"}, {"message", reason}};
}

std::string claude_output(const Json& call, std::string_view answer, std::string_view reason) {
    Json decision;
    if (!answer.empty() && answer.front() == '{') {
        auto parsed = Json::parse(answer, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("answers"))
            return {};
        decision = plain_decision(true);
        auto input_it = call.find("tool_input");
        Json input = input_it != call.end() && input_it->is_object() ? *input_it : Json::object();
        input["answers"] = parsed["answers"];
        decision["updatedInput"] = std::move(input);
    } else if (answer == "deny" || answer == "allow") {
        decision = plain_decision(answer == "allow", reason);
    } else if (answer == "always") {
        decision = plain_decision(true);
        if (auto kept = always_permissions(call); !kept.empty())
            decision["updatedPermissions"] = std::move(kept);
    } else if (answer == "edits" || answer == "plan") {
        decision = plain_decision(true);
        decision["updatedPermissions"] = Json::array({Json{
            {"type", "setMode"}, {"mode", answer == "edits" ? "acceptEdits" : "default"}, {"destination", "session"}}});
    } else {
        return {};
    }
    return compact(permission_output(std::move(decision)));
}

}  // namespace

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Invocation> parse_args(const std::vector<std::string>& args) {
    Invocation inv;
    if (!args.empty() && args[0] == "--statusline") {
        inv.statusline = true;
        inv.event = "StatusLine";
        return args.size() == 1 ? std::optional(inv) : std::nullopt;
    }
    std::size_t i = 0;
    if (i < args.size() && args[i] == "--agent") {
        if (i + 1 >= args.size() || !valid_agent_id(args[i + 1]))
            return std::nullopt;
        inv.agent = args[i + 1];
        i += 2;
    }
    if (i < args.size())
        inv.event = args[i++];
    if (i != args.size() || (inv.agent.empty() && inv.event.empty()))
        return std::nullopt;
    return inv;
}

std::string canonical_event(std::string_view event) {
    for (auto& n : event_names)
        if (n.from == event)
            return std::string(n.to);
    return std::string(event);
}

std::string fnv1a_hex(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

std::optional<Json> build_call(const Invocation& inv, std::string_view input, const Surroundings& env) {
    Json call = input.find_first_not_of(" \t\r\n") == std::string_view::npos ? Json::object()
                                                                             : Json::parse(input, nullptr, false);
    if (!call.is_object())
        return std::nullopt;
    normalise_fields(inv.agent, call);

    std::string event = inv.event.empty() ? text_of(call, "hook_event_name") : inv.event;
    call["hook_event_name"] = canonical_event(event);

    if (!inv.agent.empty() && inv.agent != "claude")
        call["nimbar_agent"] = inv.agent;
    if (text_of(call, "cwd").empty())
        call["cwd"] = env.cwd;
    if (!valid_session_id(call.value("session_id", Json()))) {
        std::string source = inv.agent.empty() ? "claude" : inv.agent;
        call["session_id"] = source + "-" + fnv1a_hex(text_of(call, "cwd"));
    }
    if (inv.agent.empty() && !call.contains("term_editor")) {
        std::string term = text::ascii_lower(env_of(env, "TERM_PROGRAM"));
        if (!env_of(env, "CURSOR_TRACE_ID").empty())
            term = "cursor";
        if (!term.empty())
            call["term_editor"] = term;
    }
    fit_line(call);
    return call;
}

void fit_line(Json& call, std::size_t limit) {
    auto size = [&] { return compact(call).size(); };
    if (size() < limit)
        return;
    call["nimbar_diff_truncated"] = true;
    if (auto input = call.find("tool_input"); input != call.end()) {
        cut_texts(*input, cut_text_bytes);
        if (size() < limit)
            return;
        *input = Json::object();
        if (size() < limit)
            return;
    }
    // Whatever else is oversized (a prompt, an assistant message) is cut the same way.
    for (auto& [key, value] : call.items())
        if (key != "hook_event_name" && key != "session_id" && key != "nimbar_agent")
            cut_texts(value, cut_text_bytes);
}

Answer split_answer(std::string_view received) {
    auto first = received.find('\n');
    if (first == std::string_view::npos)
        return {};  // an answer always ends with a line feed: anything else is not one
    Answer answer{std::string(received.substr(0, first)), {}};
    if (answer.word != "deny")
        return answer;
    std::string_view rest = received.substr(first + 1);
    if (auto end = rest.find('\n'); end != std::string_view::npos)
        rest = rest.substr(0, end);
    if (!rest.empty() && rest.back() == '\r')
        rest.remove_suffix(1);
    if (rest.size() <= max_reason_bytes)
        answer.reason = rest;
    return answer;
}

std::string agent_output(const Invocation& inv, const Json& call, std::string_view answer, std::string_view reason) {
    if (answer.empty())
        return {};
    if (reason.empty())
        reason = denied_message;
    if (inv.agent.empty() || inv.agent == "claude")
        return claude_output(call, answer, reason);
    bool allow = answer != "deny";
    // Codex refuses decisions that carry more than a behaviour, so every allowing answer is a plain
    // allow; Muse Code speaks the same format.
    if (inv.agent == "codex" || inv.agent == "muse")
        return compact(permission_output(plain_decision(allow, reason)));
    // Copilot CLI reads the bare decision from its permission request hook.
    if (inv.agent == "copilot")
        return compact(plain_decision(allow, reason));
    return {};
}

std::string default_status_line(const Json& status) {
    std::string model;
    if (auto m = status.find("model"); m != status.end() && m->is_object())
        model = text_of(*m, "display_name");
    std::string dir;
    if (auto ws = status.find("workspace"); ws != status.end() && ws->is_object())
        dir = text_of(*ws, "current_dir");
    if (dir.empty())
        dir = text_of(status, "cwd");
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (auto slash = dir.rfind('/'); slash != std::string::npos && dir.size() > 1)
        dir = dir.substr(slash + 1);
    if (model.empty())
        return dir.empty() ? "Pimu" : dir;
    return dir.empty() ? model : model + " · " + dir;
}

}  // namespace pimu::hook
