// What every integration fetcher shares: the "integration" update sent to the island, the service
// addresses, the status texts, the newest-item store that turns a new newest item into a
// notification, and the HTTP exchange with its 10-second time limit.
//
// Fetchers block on the network: they run on the runtime's blocking pool (a poller's tick or the
// refresh_integration command), never on the main thread or the io threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/net.hpp"
#include "integrations/endpoints.hpp"

namespace pimu::integrations {

using Json = json::Json;

struct IntegrationEvent {
    bool success = false;
    std::string label;
    std::optional<std::string> detail;
};

// The payload of "integration": {"id", "data", "error", "event"} in that order, compact.
struct IntegrationUpdate {
    std::string id;
    Json data;  // an empty object when the update reports an error
    std::optional<std::string> error;
    std::optional<IntegrationEvent> event;
};

[[nodiscard]] Json to_json(const IntegrationUpdate& update);

// The application's addresses; the public ones when none are registered.
[[nodiscard]] Endpoints endpoints(const App& app);

// The key of the newest item each notifying service last saw ("n8n", "vercel", "stripe"). A managed
// state that lives as long as the application and is never saved: after a restart every service
// starts with no key.
class NewestItems {
public:
    // Stores `key` for `service`; true only when a different key was stored before. The first key
    // seen is never a change.
    [[nodiscard]] bool changed(std::string_view service, std::string key);

private:
    std::mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_keys;
};

[[nodiscard]] bool newest_changed(const App& app, std::string_view service, std::string key);

// True when `id` is among the live settings' "activeIntegrations" (exact comparison); false when
// the settings are not there.
[[nodiscard]] bool is_active(const App& app, std::string_view id);

// Sends "integration" with the update to the window "island"; a failure to send is ignored.
void emit_update(const App& app, const IntegrationUpdate& update);

// 401 → "Invalid API key (401)"; 403 → `forbidden_text` as given (already translated); any other
// status → "API error {code}". Translated.
[[nodiscard]] std::string api_error(long status, std::string_view forbidden_text);

// An error update: "data" {}, "event" null.
[[nodiscard]] IntegrationUpdate error_update(std::string id, std::string error);

// Unix time in milliseconds; 0 when the clock lies before 1970.
[[nodiscard]] std::int64_t now_ms();

// A user secret read from the application's store; none when missing or empty.
[[nodiscard]] std::optional<std::string> secret(const App& app, std::string_view name);

// Every request of one fetch goes through one of these: 10 seconds in all per request (connecting,
// sending and reading the whole answer) unless another limit is given, and no User-Agent.
class Client {
public:
    Client() = default;
    explicit Client(std::chrono::seconds limit) : m_limit(limit) {}

    struct Answer {
        long status = 0;
        std::string body;  // read for a 2xx status only
    };
    // The error is the transport's own description (a refused connection, the time-out). A 2xx
    // body that cannot be read in full (cut off, stalled past the limit, larger than
    // max_body_bytes) fails the same way: a part of a snapshot must never pass for all of it.
    [[nodiscard]] std::expected<Answer, std::string> send(const net::Request& request) const;

    static constexpr std::chrono::seconds time_limit{10};
    // More than any of these services answers; a larger body is a failed request.
    static constexpr std::size_t max_body_bytes = 8 * 1024 * 1024;

private:
    std::chrono::seconds m_limit = time_limit;
};

// The common shape of a snapshot fetch: sends `request` with a fresh client; a 2xx answer gives its
// body as JSON ({} when it is read in full but is not JSON). A transport failure, a body read that
// failed included, gives none and sends nothing; any other status sends the error update of `id`
// (403: `forbidden`, already translated) and gives none.
[[nodiscard]] std::optional<Json> ask_service(const App& app, std::string_view id, const net::Request& request,
                                              std::string_view forbidden);

// The body as JSON, or an empty object when it is not JSON.
[[nodiscard]] Json json_or_empty(std::string_view body);
// True for statuses 200–299.
[[nodiscard]] inline bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// Small readers over a JSON value: a member of the wanted type, or none.
[[nodiscard]] const Json* member(const Json& object, std::string_view key);
[[nodiscard]] std::optional<std::string> text_member(const Json& object, std::string_view key);
[[nodiscard]] std::optional<std::int64_t> as_int64(const Json& value);
// A text as JSON text, none as null.
[[nodiscard]] Json opt_text(const std::optional<std::string>& text);

}  // namespace pimu::integrations
