/*
 * Carries a service request from the network exchange to the message the island receives.
 * ask_service sends through a Client, turns a refused status into an error update and hands a 2xx
 * body on as JSON; the small readers then pick members out of it, giving none for a missing member
 * or a wrong type. The state kept between fetches is NewestItems, a mutex-guarded map with one key
 * per service, which lets a fetcher tell a new item from one it has already seen.
 */
#include "integrations/integrations.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "core/secrets.hpp"
#include "core/shared.hpp"
#include "pages/events.hpp"

namespace pimu::integrations {

Json to_json(const IntegrationUpdate& update) {
    Json out = Json::object();
    out["id"] = update.id;
    // A default-made Json is null, so an update whose data was never set still goes out with an
    // object.
    out["data"] = update.data.is_null() ? Json::object() : update.data;
    out["error"] = opt_text(update.error);
    if (update.event) {
        Json event = Json::object();
        event["success"] = update.event->success;
        event["label"] = update.event->label;
        event["detail"] = opt_text(update.event->detail);
        out["event"] = std::move(event);
    } else {
        out["event"] = nullptr;
    }
    return out;
}

Endpoints endpoints(const App& app) {
    if (auto mine = app.state<Endpoints>())
        return *mine;
    return {};
}

bool NewestItems::changed(std::string_view service, std::string key) {
    // Held over both the comparison and the store, so two fetches that report the same new key at
    // once cannot both get true. With "41" stored, "42" gives true and a second "42" gives false.
    std::lock_guard lock(m_mutex);
    auto it = m_keys.find(service);
    if (it == m_keys.end()) {
        m_keys.emplace(std::string(service), std::move(key));
        return false;
    }
    const bool differs = it->second != key;
    it->second = std::move(key);
    return differs;
}

bool newest_changed(const App& app, std::string_view service, std::string key) {
    return app.states().get_or_make<NewestItems>()->changed(service, std::move(key));
}

bool is_active(const App& app, std::string_view id) {
    auto shared = app.state<Shared>();
    if (!shared)
        return false;
    // `list` refers into the settings behind `live`, so `live` has to stay in scope until the
    // search is done.
    auto live = shared->lock_settings();
    const auto& list = live->activeIntegrations;
    return std::find(list.begin(), list.end(), id) != list.end();
}

void emit_update(const App& app, const IntegrationUpdate& update) {
    (void)events::emit_to(app.shell(), "island", "integration", to_json(update));
}

std::string api_error(long status, std::string_view forbidden_text) {
    if (status == 401)
        return i18n::translate("Invalid API key (401)");
    if (status == 403)
        return std::string(forbidden_text);
    // The number goes in as an argument, so the text looked up for translation is the same for
    // every status.
    const std::string code = std::to_string(status);
    return i18n::translate("API error {code}", {{"code", code}});
}

IntegrationUpdate error_update(std::string id, std::string error) {
    return {std::move(id), Json::object(), std::move(error), std::nullopt};
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::optional<std::string> secret(const App& app, std::string_view name) {
    auto value = secrets::app_store(app).read_secret(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

std::expected<Client::Answer, std::string> Client::send(const net::Request& request) const {
    // The builder fails only when libcurl cannot start, and then no client of any kind can.
    auto client = net::http_client(request.url, m_limit);
    if (!client)
        return std::unexpected(client.error());
    auto response = client->send(request);
    if (!response)
        return std::unexpected(response.error());
    // A refusal such as 404 is a value here, not an error, so callers have to test the status
    // before they use the body.
    Answer answer{response->status(), {}};
    // A refusal is reported by its status alone; its body is never looked at.
    if (!is_success(answer.status))
        return answer;
    auto body = net::read_body_limited(std::move(*response), max_body_bytes);
    if (!body)
        return std::unexpected(body.error());
    answer.body = std::move(*body);
    return answer;
}

std::optional<Json> ask_service(const App& app, std::string_view id, const net::Request& request,
                                std::string_view forbidden) {
    auto answer = Client{}.send(request);
    if (!answer)
        return std::nullopt;
    if (!is_success(answer->status)) {
        emit_update(app, error_update(std::string(id), api_error(answer->status, forbidden)));
        return std::nullopt;
    }
    return json_or_empty(answer->body);
}

// Valid JSON that is not an object, such as [] or 5, comes back unchanged; callers still have to
// check the type.
Json json_or_empty(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed)
        return Json::object();
    return std::move(*parsed);
}

// The pointer leads into `object` and is good only while that value lives unchanged. A member
// holding JSON null gives a pointer to that null, not nullptr.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> as_int64(const Json& value) {
    // Tested first because is_number_integer is also true for unsigned values, and reading
    // 9223372036854775808 as signed would wrap to a negative number. Fractional numbers, 1.0
    // included, give none.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

Json opt_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

}  // namespace pimu::integrations
