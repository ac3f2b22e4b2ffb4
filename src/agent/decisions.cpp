/*
 * Carries the user's answer to an approval back to whoever waits for it, with the request id
 * choosing between the agent's own approvals and the hook pipe.
 */
#include "agent/decisions.hpp"

#include <string>

#include <fmt/format.h>

#include "agent/approvals.hpp"
#include "core/app_handle.hpp"
#include "core/log.hpp"
#include "island/pipe.hpp"

namespace pimu::agent {

void reply_hook_decision(const App& app, std::string_view request_id, std::string_view word) {
    std::string_view normalised =
        word == "allow" || word == "always" || word == "edits" || word == "plan" ? word : "deny";
    // The log gets the word after the mapping, so it shows what the hook was told.
    append_log(fmt::format("decision id={} {}", request_id, normalised));
    pipe::reply(app, request_id, pipe::Reply::answer(std::string(normalised)), pipe::Delivery::Final);
}

void approval_decision(const App& app, std::string_view request_id, std::string_view decision) {
    if (is_agent_request_id(request_id)) {
        approvals(app)->decide(request_id, decision);
        return;
    }
    (void)pipe::approval_decision(app, std::string(request_id), std::string(decision));
}

}  // namespace pimu::agent
