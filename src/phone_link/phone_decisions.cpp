/*
 * Carries what a phone decided, answered or asked for into the desktop. A decision or an answer is
 * logged, handed to the request's owner and then announced to the island by its id, while a diff
 * request is only passed on to the island. The hub reaches these through callbacks that do nothing
 * once the application is gone.
 */
#include "phone_link/phone_decisions.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/decisions.hpp"
#include "core/log.hpp"
#include "island/pipe.hpp"
#include "pages/events.hpp"

namespace pimu::phone_link {

void on_phone_decision(const App& app, const std::string& request_id, bool allow) {
    std::string_view word = allow ? "allow" : "deny";
    append_log(fmt::format("phone link: decision id={} {}", request_id, word));
    // The island publishes the agent's own approvals ("pimu-N") like a hook request's: each goes
    // back to its owner, and only a hook request's decision counts in the recap.
    agent::approval_decision(app, request_id, word);
    island::emit_to_island(app.shell(), "phone-link-decided", request_id);
}

// Returns without a diff and drops the result of the send; the island supplies the diff in a call
// of its own.
void on_diff_request(const App& app, std::uint64_t conn, const std::string& pill_id, std::uint64_t file_id) {
    json::Json payload = json::Json::object();
    payload["conn"] = conn;
    payload["pillId"] = pill_id;
    payload["fileId"] = file_id;
    (void)events::emit_to(app.shell(), "island", "phone-link-getdiff", payload);
}

void on_phone_answer(const App& app, const std::string& request_id, const json::Json& answers) {
    append_log(fmt::format("phone link: answered a question id={}", request_id));
    // Goes first, so the source is already gone when the answer reaches the hook request.
    pipe::forget_source(app, request_id);
    pipe::answer_question(app, request_id, answers);
    island::emit_to_island(app.shell(), "phone-link-decided", request_id);
}

// The order of the three must match the members of DesktopCallbacks. Each call locks the
// application for its own duration; a strong pointer kept here would let the application hold
// itself alive.
hub::DesktopCallbacks app_callbacks(const WeakApp& weak) {
    return {
        [weak](const std::string& id, bool allow) {
            if (auto app = weak.lock())
                on_phone_decision(*app, id, allow);
        },
        [weak](std::uint64_t conn, const std::string& pill, std::uint64_t file) {
            if (auto app = weak.lock())
                on_diff_request(*app, conn, pill, file);
        },
        [weak](const std::string& id, const json::Json& answers) {
            if (auto app = weak.lock())
                on_phone_answer(*app, id, answers);
        },
    };
}

}  // namespace pimu::phone_link
