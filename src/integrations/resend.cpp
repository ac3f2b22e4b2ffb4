// Resend: GET /emails?limit=100, of which the first five are read.
#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "integrations/fetchers.hpp"

namespace pimu::integrations {

namespace {

constexpr std::string_view k_id = "integration_resend";
constexpr std::size_t k_emails_read = 5;

// "total" when the answer has it (whatever its type), else "count"; a whole number or null.
Json total_of(const Json& body) {
    if (!body.is_object())
        return nullptr;
    // The choice depends on presence, not on usefulness: {"total": null, "count": 3} gives null,
    // not 3.
    const Json* total = body.contains("total") ? member(body, "total") : member(body, "count");
    if (!total)
        return nullptr;
    auto n = as_int64(*total);
    return n ? Json(*n) : Json(nullptr);
}

}  // namespace

// Only "id" is required. The other texts fall back to an empty string and "to" to an empty array,
// so the reader of the snapshot finds each field present.
std::optional<Json> parse_email(const Json& value) {
    auto id = text_member(value, "id");
    if (!id)
        return std::nullopt;
    Json to = Json::array();
    // "to" always leaves here as an array: a single string is wrapped into one element, an array
    // is copied with its elements unchecked, and any other type gives an empty array.
    if (const Json* raw = member(value, "to")) {
        if (raw->is_string())
            to.push_back(*raw);
        else if (raw->is_array())
            to = *raw;
    }
    Json email = Json::object();
    email["id"] = *id;
    email["to"] = std::move(to);
    email["subject"] = text_member(value, "subject").value_or("");
    email["createdAt"] = text_member(value, "created_at").value_or("");
    email["lastEvent"] = text_member(value, "last_event").value_or("");
    return email;
}

void fetch_resend(const App& app) {
    auto key = secret(app, RESEND_KEY);
    if (!key)
        return;
    net::Request request;
    request.url = endpoints(app).resend + "/emails?limit=100";
    request.headers = {{"Authorization", "Bearer " + *key}, {"Accept", "application/json"}};
    auto body = ask_service(app, k_id, request, i18n::translate("Key lacks access"));
    // Without an answer no snapshot is sent from here, unlike an answer with no emails, which
    // sends an empty list.
    if (!body)
        return;
    Json emails = Json::array();
    // The limit counts entries looked at, not emails kept: if the second of the first five has no
    // id, four are sent and the sixth is not tried. The size check covers answers shorter than
    // five.
    if (const Json* data = member(*body, "data"); data && data->is_array())
        for (std::size_t i = 0; i < data->size() && i < k_emails_read; ++i)
            if (auto email = parse_email((*data)[i]))
                emails.push_back(std::move(*email));
    Json snapshot = Json::object();
    snapshot["emails"] = std::move(emails);
    snapshot["total"] = total_of(*body);
    emit_update(app, {std::string(k_id), std::move(snapshot), std::nullopt, std::nullopt});
}

}  // namespace pimu::integrations
