/*
 * Offers the agent's tools in JSON form, runs single calls on the blocking pool, and settles the
 * address that model requests go to. A call's result travels through one shared Answer, which
 * keeps the promise that the callback runs once whether the tool returns, throws or is dropped.
 * The future-based form rests on that promise. The endpoint is worked out from an environment
 * variable on first use and then kept for the life of the process.
 */
#include "agent/tool_access.hpp"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/executor.hpp"
#include "core/app_handle.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace pimu::agent {

namespace {

constexpr std::string_view kVariable = "NIMBAR_ANTHROPIC_BASE_URL";

// Answers once: the first call hands the result on, later ones are ignored; a call that never
// came (the task was dropped) answers the failure when the last copy goes.
class Answer {
public:
    explicit Answer(std::function<void(ToolResult)> done) : m_done(std::move(done)) {}
    ~Answer() {
        if (m_done)
            m_done(ToolResult::fail("The tool's task ended without an answer."));
    }
    void operator()(ToolResult r) {
        // The callback is taken out before it is called, so a second call or the destructor finds
        // nothing left to run.
        if (auto done = std::exchange(m_done, nullptr))
            done(std::move(r));
    }

private:
    std::function<void(ToolResult)> m_done;
};

}  // namespace

bool tools_enabled(const App& app) {
    return settings::load_settings().agentEnabled && is_ready(app);
}

Json anthropic_tools() {
    Json list = Json::array();
    // Names and descriptions are copied into strings, so the list owns its text; the schema is
    // built by a call for each row.
    for (const auto& t : tool_table()) {
        Json entry = Json::object();
        entry["name"] = std::string(t.name);
        entry["description"] = std::string(t.description);
        entry["input_schema"] = t.schema();
        list.push_back(std::move(entry));
    }
    return list;
}

void run_tool_blocking_with(std::optional<App> app, ExecuteFn execute, std::string name, Json args,
                            std::function<void(ToolResult)> done) {
    if (!app) {
        done(ToolResult::fail("Pimu isn't ready yet."));
        return;
    }
    // Shared, not copied: separate copies would each hold the callback and could each answer. When
    // the pool drops the task, releasing the last owner sends the failure.
    auto answer = std::make_shared<Answer>(std::move(done));
    App handle = *app;
    handle.runtime().spawn_blocking(
        [handle, execute = std::move(execute), name = std::move(name), args = std::move(args), answer]() mutable {
            // Nothing thrown by the tool may leave the pool's task. If the callback itself throws,
            // the catch block's second answer is ignored, because the first call has already used
            // the callback up.
            try {
                (*answer)(execute(handle, name, args));
            } catch (const std::exception& e) {
                (*answer)(ToolResult::fail(fmt::format("The {} tool failed: {}", name, e.what())));
            } catch (...) {
                (*answer)(ToolResult::fail(fmt::format("The {} tool failed.", name)));
            }
        });
}

void run_tool_blocking(const App& app, std::string name, Json args, std::function<void(ToolResult)> done) {
    run_tool_blocking_with(is_ready(app) ? std::optional<App>(app) : std::nullopt, execute_tool_call, std::move(name),
                           std::move(args), std::move(done));
}

std::future<ToolResult> run_tool_blocking(const App& app, std::string name, Json args) {
    // std::function needs a callable it can copy, and a promise can only be moved, so it is held
    // through a shared pointer. A second set_value would throw, which the single answer prevents.
    auto promise = std::make_shared<std::promise<ToolResult>>();
    auto future = promise->get_future();
    run_tool_blocking(app, std::move(name), std::move(args),
                      [promise](ToolResult r) { promise->set_value(std::move(r)); });
    return future;
}

EndpointChoice choose_anthropic_endpoint(const char* value) {
    EndpointChoice choice{default_anthropic_endpoint, {}};
    // An unset variable, one that isn't UTF-8 and a blank one count as no override: default
    // address, no error, no log line.
    if (!value || !text::valid_utf8(value))
        return choice;
    std::string trimmed(text::trim(value));
    if (trimmed.empty())
        return choice;

    // Returns a copy of `choice` whose url is still the default, because the url is replaced only
    // after the last check has passed.
    auto refuse = [&](std::string_view message) {
        choice.error = fmt::format(fmt::runtime(message), kVariable);
        choice.log.push_back(fmt::format("chat: {}", *choice.error));
        return choice;
    };
    net::Url u;
    if (!u.parse(trimmed))
        return refuse("{} is not a valid URL.");
    std::string scheme = text::lower(u.get(net::Url::Part::Scheme).value_or(""));
    // Plain http is accepted only for a loopback address, as requests would otherwise cross the
    // network unencrypted.
    if (scheme == "http") {
        if (!net::is_loopback_url(trimmed))
            return refuse("{} must use https:// (plain http only to this computer).");
    } else if (scheme != "https") {
        return refuse("{} must start with https://.");
    }
    if (u.get(net::Url::Part::User) || u.get(net::Url::Part::Password))
        return refuse("{} must not carry a user name or password.");

    std::string path = u.get(net::Url::Part::Path).value_or("");
    // Trailing slashes go first, so that the endings below compare reliably. An empty path becomes
    // "/v1/messages", "/proxy/v1/" becomes "/proxy/v1/messages", and "/v1/messages/" just loses
    // its slash.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.size() >= 12 && path.ends_with("/v1/messages")) {
        // kept as it is
    } else if (path.size() >= 3 && path.ends_with("/v1")) {
        path += "/messages";
    } else {
        path += "/v1/messages";
    }
    u.set(net::Url::Part::Path, path);
    // A query or fragment in the value is dropped without an error.
    u.clear(net::Url::Part::Query);
    u.clear(net::Url::Part::Fragment);
    auto url = u.get(net::Url::Part::Whole);
    if (!url)
        return refuse("{} is not a valid URL.");
    choice.url = *url;
    // An override that comes out equal to the default isn't logged. Otherwise the line names only
    // host and port, leaving out the path.
    if (choice.url != default_anthropic_endpoint) {
        std::string host = u.get(net::Url::Part::Host).value_or("");
        if (auto port = u.get(net::Url::Part::Port))
            host += ":" + *port;
        choice.log.push_back(fmt::format("chat: Claude requests go to {} ({})", host, kVariable));
    }
    return choice;
}

const EndpointChoice& anthropic_endpoint_choice() {
    // The initialiser of a local static runs once, even when several threads arrive together, so
    // the log lines appear once and later changes to the variable have no effect.
    static const EndpointChoice choice = [] {
        auto made = choose_anthropic_endpoint(std::getenv(std::string(kVariable).c_str()));
        for (const auto& line : made.log)
            append_log(line);
        return made;
    }();
    return choice;
}

// The reference points into that static and stays valid until the process exits.
const std::string& anthropic_endpoint() {
    return anthropic_endpoint_choice().url;
}

}  // namespace pimu::agent
