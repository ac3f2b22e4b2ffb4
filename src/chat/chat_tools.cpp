/*
 * Carries out the memory, browser and media requests a model makes, each in a small function that
 * reads its arguments leniently and answers with a ToolResult. An argument that is missing or of
 * the wrong type reads as absent, and each function decides what that means. The memory functions
 * work on the stored entries, and forget holds the memory lock from its read to its save. The
 * browser and media functions act only through the ToolServices that tool_runner keeps for them.
 */
#include "chat/chat_tools.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/approvals.hpp"
#include "agent/dispatcher.hpp"
#include "agent/executor.hpp"
#include "agent/memory.hpp"
#include "agent/web.hpp"
#include "chat/chat.hpp"
#include "core/app_handle.hpp"
#include "core/text.hpp"

namespace pimu::chat {

namespace {

using agent::ToolResult;
using Json = nlohmann::ordered_json;

// The member's text as the model sent it (not trimmed), or none when it is missing or not a string.
std::optional<std::string> str_arg(const Json& args, std::string_view key) {
    if (!args.is_object())
        return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

ToolResult recall() {
    auto memory = agent::memory::load_memory();
    if (memory.empty())
        return ToolResult::ok("Nothing remembered yet.");
    return ToolResult::ok(agent::memory::prompt_block(memory));
}

// Removes each entry whose text contains the phrase, ignoring case. It matches parts of words too:
// "tea" also removes an entry about a team.
ToolResult forget(const Json& args) {
    std::string about(text::trim(str_arg(args, "about").value_or("")));
    std::string needle = text::lower(about);
    std::size_t removed = 0;
    {
        // Held from load to save, so a change made by another holder of the lock cannot be
        // overwritten with the older list. It is released before the answer is put together.
        std::lock_guard lock(agent::memory::memory_lock());
        auto loaded = agent::memory::load_memory_locked();
        if (!loaded)
            return ToolResult::fail(loaded.error());
        auto& memory = *loaded;
        // An empty phrase is found in every text, so without this test a call with no "about"
        // would erase the whole memory.
        if (!needle.empty()) {
            // Kept entries move to the front in their old order. With five entries and two
            // matches, `kept` points at index 3 and two are removed.
            auto kept = std::stable_partition(memory.begin(), memory.end(), [&](const agent::memory::Entry& e) {
                return text::lower(e.text).find(needle) == std::string::npos;
            });
            removed = static_cast<std::size_t>(memory.end() - kept);
            memory.erase(kept, memory.end());
        }
        if (auto saved = agent::memory::save_memory(memory); !saved)
            return ToolResult::fail(saved.error());
    }
    if (removed == 0)
        return ToolResult::ok(fmt::format("I didn't remember anything about “{}”.", about));
    return ToolResult::ok(fmt::format("Forgot {} thing{}.", removed, removed == 1 ? "" : "s"));
}

// What the model remembers is marked as its own. Only an instruction the user confirms on a card
// becomes one of the user's standing instructions, which every later prompt follows.
ToolResult remember(const App& app, const Json& args) {
    std::string category = str_arg(args, "category").value_or("");
    if (category.empty())
        category = "Notes";
    std::string fact = str_arg(args, "fact").value_or("");
    // Tests what category_for makes of the word, not the word itself, so another spelling that it
    // maps to Instructions still needs the card. An empty fact skips the card, as there would be
    // nothing to confirm.
    if (agent::memory::category_for(category) != "Instructions" || text::trim(fact).empty())
        return agent::memory::remember_entry(category, fact, agent::memory::model_source);
    std::string card =
        fmt::format("Keep this as a standing instruction, followed in every chat: “{}”", text::trim(fact));
    if (!agent::request_tool_approval(app, "remember", card, false, agent::Always::not_offered))
        return ToolResult::fail(
            "The user didn't confirm it as a standing instruction, so it was not saved. Don't try "
            "again unless they ask.");
    // Reached only after a yes on the card; this is the one place here that stores with the user's
    // source.
    return agent::memory::remember_entry(category, fact, agent::memory::user_source);
}

ToolResult remember_last(const App& app) {
    std::string question, answer;
    {
        // The two texts are copied out inside this block, so `chat` and `state` are gone before
        // the memory is written.
        auto chat = app.state<Chat>();
        if (!chat)
            return ToolResult::fail("There's nothing in this chat to remember yet.");
        auto state = chat->state();
        if (state.turns.size() < 2)
            return ToolResult::fail("There's nothing in this chat to remember yet.");
        // Content that is not a plain string, such as a list of blocks, gives an empty text.
        auto text_of = [](const Json& turn) -> std::string {
            if (turn.is_object())
                if (auto it = turn.find("content"); it != turn.end() && it->is_string())
                    return it->get<std::string>();
            return {};
        };
        question = text_of(state.turns[state.turns.size() - 2]);
        answer = text_of(state.turns.back());
    }
    std::string note = fmt::format("Asked “{}” — Pimu answered: {}", text::trim(question), text::trim(answer));
    // The cut comes after formatting, so a long question leaves less room for the answer.
    return agent::memory::remember_entry("Notes", text::prefix(note, 600), agent::memory::model_source);
}

ToolResult search_web(const Json& args, const ToolServices& services) {
    std::string query = str_arg(args, "query").value_or("");
    if (query.empty())
        return ToolResult::fail("Nothing to search for.");
    std::string site = str_arg(args, "site").value_or("");
    if (auto opened = services.open_in_browser("default", agent::search_url(site, query)); !opened)
        return ToolResult::fail(opened.error());
    return ToolResult::ok(fmt::format("Opened the {} results for “{}”.", agent::search_engine_name(site), query));
}

ToolResult open_url(const Json& args, const ToolServices& services) {
    std::string url = str_arg(args, "url").value_or("");
    // The comparison is case-sensitive and covers the start of the address, so file: and other
    // schemes are refused before the browser is involved.
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return ToolResult::fail("Only http:// and https:// addresses can be opened.");
    if (auto opened = services.open_in_browser(str_arg(args, "browser").value_or(""), url); !opened)
        return ToolResult::fail(opened.error());
    return ToolResult::ok(fmt::format("Opened {}.", url));
}

ToolResult media_control(const App& app, const Json& args, const ToolServices& services) {
    std::string action = str_arg(args, "action").value_or("");
    // A missing or unknown action falls back to play/pause instead of failing.
    if (action != "previous" && action != "next")
        action = "playPause";
    // Calling an empty std::function throws, so this has to come before the call.
    if (!services.media)
        return ToolResult::fail("media_control is not built yet");
    if (!services.media(app, str_arg(args, "player"), action))
        return ToolResult::fail("Nothing is playing there right now.");
    return ToolResult::ok("Done.");
}

}  // namespace

ToolResult run_chat_tool(const App& app, std::string_view name, const Json& args, const ToolServices& services) {
    if (name == "recall")
        return recall();
    if (name == "forget")
        return forget(args);
    if (name == "remember")
        return remember(app, args);
    if (name == "remember_last")
        return remember_last(app);
    if (name == "search_web")
        return search_web(args, services);
    if (name == "open_url")
        return open_url(args, services);
    if (name == "media_control")
        return media_control(app, args, services);
    return agent::run_computer_tool(app, name, args);
}

agent::ToolRunner tool_runner(ToolServices services) {
    // The runner owns the services, so they live as long as it does and the caller need not keep
    // them.
    return [services = std::move(services)](const App& app, std::string_view name, const Json& args) {
        return run_chat_tool(app, name, args, services);
    };
}

}  // namespace pimu::chat
