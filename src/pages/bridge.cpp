/*
 * Turns the text of a page message into an invoke or an emit and carries it out. decode checks the
 * shape; route then either delivers the event and replies null straight away, or passes the
 * command to the handler with a reply wrapped by exactly_once. The wrapper's copies share one
 * atomic flag, so a handler may keep a copy and answer after route has returned.
 */
#include "pages/bridge.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "pages/events.hpp"

namespace pimu::bridge {

namespace {
constexpr int max_message_depth = 256;
}

std::expected<Message, std::string> decode(std::string_view message_json) {
    auto parsed = json::parse(message_json, {.max_depth = max_message_depth});
    if (!parsed || !parsed->is_object())
        return std::unexpected("malformed bridge message");
    const auto& m = *parsed;
    // "cmd" is tested first: a message with both "cmd" and "emit" is an invoke, and a bad "cmd"
    // fails without trying "emit".
    if (auto cmd = m.find("cmd"); cmd != m.end()) {
        if (!cmd->is_string() || cmd->get_ref<const std::string&>().empty())
            return std::unexpected("malformed bridge message");
        auto args = m.find("args");
        // Absent and null arguments both become "{}", which keeps args_json an object.
        if (args == m.end() || args->is_null())
            return Invoke{cmd->get<std::string>(), "{}"};
        if (!args->is_object())
            return std::unexpected("command arguments must be an object");
        return Invoke{cmd->get<std::string>(), json::dump(*args)};
    }
    if (auto emit = m.find("emit"); emit != m.end()) {
        auto event = m.find("event");
        if (!emit->is_string() || event == m.end() || !event->is_string())
            return std::unexpected("malformed bridge message");
        auto payload = m.find("payload");
        return Emit{emit->get<std::string>(), event->get<std::string>(),
                    payload == m.end() ? std::string("null") : json::dump(*payload)};
    }
    return std::unexpected("malformed bridge message");
}

namespace {

class Once {
public:
    Once(platform::ReplyFn reply, platform::Reply unanswered)
        : m_reply(std::move(reply)), m_unanswered(std::move(unanswered)) {}
    ~Once() {
        // exchange returns the old value, so only the first of several competing calls sees false
        // and gets to reply.
        if (!m_done.exchange(true) && m_reply)
            m_reply(std::move(m_unanswered));
    }
    void answer(platform::Reply r) {
        if (m_done.exchange(true))
            return;
        // Moved into a local so that what the callback captured is released after the answer, even
        // while copies of the wrapper live on.
        auto reply = std::move(m_reply);
        if (reply)
            reply(std::move(r));
    }

private:
    platform::ReplyFn m_reply;
    platform::Reply m_unanswered;
    std::atomic<bool> m_done{false};
};

}  // namespace

platform::ReplyFn exactly_once(platform::ReplyFn reply, platform::Reply unanswered) {
    // Shared by the copies of the returned function: an answer through one silences the others,
    // and the destructor runs when the last copy goes.
    auto once = std::make_shared<Once>(std::move(reply), std::move(unanswered));
    return [once](platform::Reply r) { once->answer(std::move(r)); };
}

void route(platform::Shell& shell, const platform::InvokeHandler& handler, std::string label,
           std::string_view message_json, platform::ReplyFn reply) {
    auto message = decode(message_json);
    if (!message) {
        reply(platform::Reply::error(message.error()));
        return;
    }
    if (auto* emit = std::get_if<Emit>(&*message)) {
        if (!events::valid_name(emit->event)) {
            reply(platform::Reply::error("invalid event name: " + emit->event));
            return;
        }
        shell.deliver_to(emit->label, emit->event, std::move(emit->payload_json));
        reply(platform::Reply::json("null"));
        return;
    }
    auto& invoke = std::get<Invoke>(*message);
    if (!handler) {
        reply(platform::Reply::error("Command " + invoke.command + " not found"));
        return;
    }
    // Kept in a variable so that the catch blocks can still answer. If the handler replied before
    // it threw, their call does nothing.
    auto once = exactly_once(std::move(reply), platform::Reply::error(invoke.command + " gave no answer"));
    try {
        handler(std::move(label), invoke.command, std::move(invoke.args_json), once);
    } catch (const std::exception& e) {
        once(platform::Reply::error(e.what()));
    } catch (...) {
        once(platform::Reply::error(invoke.command + " failed"));
    }
}

}  // namespace pimu::bridge
