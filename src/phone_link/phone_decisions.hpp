// What a phone's decision, answer or diff request does on the desktop: the hub has checked it
// (capability, fingerprint, age, limits) and calls these after releasing its lock, on the phone
// connection's task. They answer the waiting hook request, keep the weekly recap and tell the island.
#pragma once

#include <cstdint>
#include <string>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "phone_link/hub.hpp"

namespace pimu::phone_link {

// Logs "phone link: decision id=<id> allow|deny", hands the word to the request's owner (the
// agent's own approval for a "pimu-" id; else the hook request, with the word in the recap) and
// sends "phone-link-decided" with the id to the island.
void on_phone_decision(const App& app, const std::string& request_id, bool allow);
// Sends "phone-link-getdiff" {"conn","pillId","fileId"} to the island, which answers with
// phone_link_send_diff when it still knows the file.
void on_diff_request(const App& app, std::uint64_t conn, const std::string& pill_id, std::uint64_t file_id);
// Logs "phone link: answered a question id=<id>", forgets the request's source in the recap (an
// answer is no decision), hands {"answers": ...} to the hook request and tells the island.
void on_phone_answer(const App& app, const std::string& request_id, const json::Json& answers);

// The three, for the hub of `app`'s phone link. They hold the application weakly: the hub is one
// of its states.
[[nodiscard]] hub::DesktopCallbacks app_callbacks(const WeakApp& app);

}  // namespace pimu::phone_link
