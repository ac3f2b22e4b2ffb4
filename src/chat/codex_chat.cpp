/*
 * Runs a chat turn as a child process and turns its line output into an answer or an error text.
 * The turn starts the program, feeds it the prompt from a second thread, and passes each received
 * line through the event parser, which yields an answer piece, an error or nothing. Pieces build
 * up the answer and go to the island as they come; the last error is kept and used if no answer
 * text arrived. The stop flag is shared with the rest of the chat and polled here, so the turn
 * blocks its caller but can be ended from another thread.
 */
#include "chat/codex_chat.hpp"

#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/data_dir.hpp"
#include "core/flags.hpp"
#include "core/json.hpp"
#include "core/line_reader.hpp"
#include "core/procs.hpp"
#include "core/text.hpp"
#include "island/codex_plan.hpp"
#include "pages/events.hpp"

namespace pimu::codex_chat {

namespace {

// Tests with contains first because at() throws on a missing path. The result points into `doc`
// and is valid only as long as `doc` is.
const Json* text_at(const Json& doc, const char* pointer) {
    Json::json_pointer ptr(pointer);
    if (!doc.contains(ptr))
        return nullptr;
    return &doc.at(ptr);
}

bool is_blank(const std::string& s) {
    return text::trim_lossy(s).empty();
}

}  // namespace

// Tries the answer shapes first, then the error shapes; a line that is not a JSON object gives
// Kind::None. For example {"item":{"type":"agent_message","text":"Hi"}} gives a Piece "Hi".
Event read_event(std::string_view line) {
    auto parsed = json::parse(text::trim_lossy(line));
    if (!parsed || !parsed->is_object())
        return {};
    const Json& doc = *parsed;

    bool item_is_message = false;
    if (auto item = doc.find("item"); item != doc.end() && item->is_object()) {
        auto type = item->find("type");
        if (type != item->end() && type->is_string() && (*type == "agent_message" || *type == "assistant_message")) {
            item_is_message = true;
            if (auto text = item->find("text"); text != item->end() && text->is_string())
                return {Event::Kind::Piece, text->get<std::string>()};
        }
    }
    // An agent message item without text goes straight to the error test.
    if (!item_is_message)
        if (auto msg = doc.find("msg"); msg != doc.end() && msg->is_object()) {
            auto type = msg->find("type");
            auto message = msg->find("message");
            if (type != msg->end() && *type == "agent_message" && message != msg->end() && message->is_string())
                return {Event::Kind::Piece, message->get<std::string>()};
        }

    // The nested type counts only when the top level has no string type:
    // {"msg":{"type":"stream_error","message":"x"}} ends as an Error "x".
    std::string type;
    if (auto t = doc.find("type"); t != doc.end() && t->is_string())
        type = t->get<std::string>();
    else if (const Json* nested = text_at(doc, "/msg/type"); nested && nested->is_string())
        type = nested->get<std::string>();
    if (type != "error" && type != "turn.failed" && type != "stream_error")
        return {};
    // The first of these places that exists decides, so a /message that is not a string gives no
    // event and the later places are not looked at.
    for (const char* pointer : {"/message", "/error/message", "/msg/message"})
        if (const Json* found = text_at(doc, pointer)) {
            if (found->is_string())
                return {Event::Kind::Error, found->get<std::string>()};
            return {};
        }
    return {};
}

// The hint needs the word "model" and one of the phrases, in any letter case. "Model X does not
// exist" gets the hint, a blank line and then the original text; "Access denied" comes back
// unchanged.
std::string error_outcome(const std::string& message) {
    std::string lower = text::ascii_lower(message);
    bool about_plan = false;
    if (lower.find("model") != std::string::npos)
        for (const char* word : {"not supported", "not available", "does not exist", "not found", "access"})
            if (lower.find(word) != std::string::npos)
                about_plan = true;
    if (!about_plan)
        return message;
    return chat::translate("This model isn't on your ChatGPT plan. Pick GPT-6 Luna in the model menu.") + "\n\n" +
           message;
}

chat::TurnResult run_codex_turn(const App& app, const std::string& model, const std::string& prompt, const Timing& t) {
    auto program = agents::locate_codex();
    if (!program)
        return std::unexpected(std::string(
            "Codex isn't installed. Install it (npm i -g @openai/codex), run “codex login”, then try again."));

    // The flag outlives a turn, so a stop left from an earlier one would end this one at its first
    // check.
    chat::STOP_REQUESTED.store(false, std::memory_order_release);
    std::vector<std::string> args = {"exec", "--json", "--skip-git-repo-check", "--sandbox", "read-only"};
    // A blank model leaves the option out, and the tool uses its own default.
    if (std::string trimmed = text::trim_lossy(model); !trimmed.empty()) {
        args.push_back("--model");
        args.push_back(std::move(trimmed));
    }
    // A lone dash makes `codex exec` read the prompt from standard input.
    args.push_back("-");
    procs::Command command{program->string(), std::move(args), std::nullopt, home_dir()};
    auto started = procs::Child::start(command, {.input = true, .output = true, .error = false});
    if (!started)
        return std::unexpected(chat::translate("Codex didn't start: {error}", {{"error", started.error()}}));
    std::shared_ptr<procs::Child> child = *started;

    // Output is read while the input is written: a tool that answers before it has read all of a
    // long conversation must not block on a full pipe while we block on ours.
    auto lines = std::make_shared<line_reader::Channel>();
    const auto start = std::chrono::steady_clock::now();
    line_reader::start_line_reader(std::move(child->output), lines);
    std::string input = chat::build_system_prompt(true) + "\n\n" + prompt;
    try {
        // The detached thread owns the descriptor and the text, because the turn can return before
        // the write is done.
        std::thread([fd = std::move(child->input), input = std::move(input)]() mutable {
            (void)procs::write_to_pipe(fd.get(), input);  // a failure is ignored; the turn reads on
        }).detach();
    } catch (const std::system_error&) {
        child->input.reset();
    }

    std::string answer, error;
    const auto limit_at = start + t.turn_limit;
    auto should_end = [&] {
        return std::chrono::steady_clock::now() > limit_at || chat::STOP_REQUESTED.load(std::memory_order_acquire);
    };
    for (;;) {
        if (should_end()) {
            child->kill_tree();
            break;
        }
        std::string line;
        // The wait is cut into slices of `poll`, so a stop or the time limit is noticed even while
        // the tool prints nothing.
        auto got = lines->receive(line, std::chrono::steady_clock::now() + t.poll);
        if (got == line_reader::Channel::Got::TimedOut)
            continue;
        if (got == line_reader::Channel::Got::End)
            break;
        Event event = read_event(line);
        if (event.kind == Event::Kind::Piece) {
            if (!answer.empty())
                answer += "\n\n";
            answer += event.text;
            // Sends the whole answer so far, not the new part: pieces "A" and "B" send "A", then
            // "A", a blank line and "B".
            island::emit_to_island(app.shell(), "chat-delta", answer);
        } else if (event.kind == Event::Kind::Error) {
            // A later error replaces an earlier one, and reading goes on because answer text may
            // still follow.
            error = std::move(event.text);
        }
    }
    lines->leave();
    // The output can end before the tool does (a line that is not UTF-8): the stop flag and the
    // time limit keep applying until it is gone.
    while (!child->has_exited()) {
        if (should_end()) {
            child->kill_tree();
            break;
        }
        std::this_thread::sleep_for(std::min(t.poll, std::chrono::milliseconds(20)));
    }
    child->wait();

    // Any visible text makes the turn a success, even after an error event or when the turn was
    // stopped or ran out of time.
    if (!is_blank(answer))
        return answer;
    if (error.empty())
        return std::unexpected(
            chat::translate("Codex gave no answer. Is it signed in? Run “codex login” in Terminal."));
    return std::unexpected(error_outcome(error));
}

// The timing is captured by value, so the provider can be kept after this call returns.
chat::Provider provider(Timing timing) {
    return {.blocking = [timing](const chat::CliTurn& turn) {
        return run_codex_turn(turn.app, turn.model, turn.prompt, timing);
    }};
}

}  // namespace pimu::codex_chat
